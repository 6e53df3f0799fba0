#include "service/ServicePaths.h"

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"
#include "platform/shell/ServiceNotify.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

namespace vantorel {

namespace {

std::string displayText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

// The folders come from the environment and the executable's place: whatever they hold, each line
// stays one line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

std::string withoutTrailingSeparator(std::string path) {
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

} // namespace

bool resolveServicePaths(const std::function<std::string()>& executablePath, const std::string& programData,
                         ServicePaths& paths, const ConfigFileWaiter& waiter) {
    Poco::Logger& log = Poco::Logger::get("vantorel.app");

    try {
        paths.exeDir = withoutTrailingSeparator(Poco::Path(executablePath()).parent().toString());
    } catch (const std::exception& e) {
        poco_error(log, "cannot resolve executable path: " + shown(displayText(e)));
        return false;
    }

    paths.rootDir = programData.empty() ? paths.exeDir : programData + "/Orrisfield/Quillbrook/Vantorel";
    // The data root that is set is the station's root, whatever befalls it: one that cannot be created now (a
    // full or read-only disk, no permission) is waited for, never replaced by another folder, whose template
    // configuration would start the station with audio off on every interface. A root behind a link that
    // leads nowhere yet (a disk mounted later) is waited for by its configuration below.
    const auto createRoot = [&paths]() -> std::string {
        try {
            Poco::File(paths.rootDir).createDirectories();
            return {};
        } catch (const std::exception& e) {
            return displayText(e);
        }
    };
    std::string rootFailure = createRoot();
    if (!rootFailure.empty() &&
        lookAtConfigFile(paths.rootDir + "/config/vantorel.cfg").kind != ConfigFileState::Kind::Unreachable) {
        const auto began = waiter.now();
        auto reportedAt = began;
        platform::notifyServiceManagerStatus("waiting for the data root " + paths.rootDir + ": " + rootFailure);
        poco_warning(log, "cannot create the data root '" + shown(paths.rootDir) + "' (" + shown(rootFailure) +
                              ") -- waiting for it: the station's files are there and nowhere else (this line again "
                              "once a minute; a stop ends the wait)");
        while (!rootFailure.empty()) {
            if (waiter.pause(kConfigFileLookInterval)) {
                poco_information(log, "a stop was asked while waiting for the data root '" + shown(paths.rootDir) + "'");
                paths.stopAsked = true;
                return false;
            }
            rootFailure = createRoot();
            const auto now = waiter.now();
            if (!rootFailure.empty() && now - reportedAt >= kConfigFileWaitReport) {
                reportedAt = now;
                poco_warning(log, "still waiting for the data root '" + shown(paths.rootDir) + "' after " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::minutes>(now - began).count()) +
                                      " min: it cannot be created (" + shown(rootFailure) + ")");
            }
        }
        poco_information(log, "the data root '" + shown(paths.rootDir) + "' can be created now after " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waiter.now() - began).count()) +
                                  " s of waiting -- starting");
    }

    paths.configDir = paths.rootDir + "/config";
    paths.cfgPath = paths.configDir + "/vantorel.cfg";

    std::optional<ConfigFileState> found = waitForConfigFile(paths.cfgPath, waiter);
    if (!found) {
        paths.stopAsked = true;
        return false;
    }
    // The root may have come with the file (a disk mounted meanwhile).
    if (!Poco::File(paths.rootDir).exists()) {
        try {
            Poco::File(paths.rootDir).createDirectories();
        } catch (const std::exception&) {
            // Creating the configuration folder below says what matters.
        }
    }

    // An existing vantorel.cfg is never touched; only one with nothing in its place is seeded from the
    // shipped template.
    if (found->kind == ConfigFileState::Kind::Missing) {
        try {
            Poco::File(paths.configDir).createDirectories();
            const std::string templatePath = paths.exeDir + "/config/vantorel.cfg.example";
            if (Poco::File(templatePath).exists()) {
                Poco::File(templatePath).copyTo(paths.cfgPath);
                poco_information(log, "seeded " + shown(paths.cfgPath) + " from " + shown(templatePath));
                found = lookAtConfigFile(paths.cfgPath);
            } else {
                poco_warning(log, "no vantorel.cfg and no template at " + shown(templatePath) +
                                      " -- starting on built-in defaults");
            }
        } catch (const std::exception& e) {
            poco_warning(log, "config dir setup: " + shown(displayText(e)));
        }
    } else {
        // The configuration folder exists; a save that an earlier run did not finish left its copy behind.
        try {
            platform::removeTemporary(platform::saveTarget(paths.cfgPath) + ".tmp");
        } catch (const Poco::Exception&) {
            // A link that cannot be followed any more: no copy of ours lies behind it.
        }
    }

    paths.serviceConfig =
        found->kind == ConfigFileState::Kind::Readable ? serviceConfigFromText(paths.cfgPath, found->text) : ServiceConfig{};

    const std::string& dataDirName = paths.serviceConfig.dataDirName;
    Poco::Path parsed;
    if (!parsed.tryParse(dataDirName)) {
        paths.dataDir = paths.rootDir + "/data";
    } else if (parsed.isAbsolute()) {
        paths.dataDir = withoutTrailingSeparator(parsed.toString());
    } else {
        paths.dataDir = paths.rootDir + "/" + dataDirName;
    }
    return true;
}

} // namespace vantorel
