#include "service/ServicePaths.h"

#include "core/LogSanitizer.h"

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
                         ServicePaths& paths) {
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
        poco_warning(log, "cannot create '" + shown(paths.rootDir) + "' (" + shown(displayText(e)) +
                              ") -- falling back to the executable directory");
        paths.rootDir = paths.exeDir;
    }

    paths.configDir = paths.rootDir + "/config";
    paths.cfgPath = paths.configDir + "/vantorel.cfg";

    // An existing vantorel.cfg is never touched; only a missing one is seeded from the shipped template.
    try {
        Poco::File(paths.configDir).createDirectories();
        if (!Poco::File(paths.cfgPath).exists()) {
            const std::string templatePath = paths.exeDir + "/config/vantorel.cfg.example";
            if (Poco::File(templatePath).exists()) {
                Poco::File(templatePath).copyTo(paths.cfgPath);
                poco_information(log, "seeded " + shown(paths.cfgPath) + " from " + shown(templatePath));
            } else {
                poco_warning(log, "no vantorel.cfg and no template at " + shown(templatePath) +
                                      " -- starting on built-in defaults");
            }
        }
    } catch (const std::exception& e) {
        poco_warning(log, "config dir setup: " + shown(displayText(e)));
    }

    paths.serviceConfig = loadServiceConfig(paths.cfgPath);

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
