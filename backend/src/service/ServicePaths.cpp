#include "service/ServicePaths.h"

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"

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
    try {
        Poco::File(paths.rootDir).createDirectories();
    } catch (const std::exception& e) {
        // A root behind a link that leads nowhere yet is the operator's (a disk mounted later): its
        // configuration is waited for below rather than replaced by one beside the executable.
        if (lookAtConfigFile(paths.rootDir + "/config/vantorel.cfg").kind != ConfigFileState::Kind::Unreachable) {
            poco_warning(log, "cannot create '" + shown(paths.rootDir) + "' (" + shown(displayText(e)) +
                                  ") -- falling back to the executable directory");
            paths.rootDir = paths.exeDir;
        }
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
