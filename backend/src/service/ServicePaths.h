#pragma once

#include "service/ServiceConfig.h"

#include <functional>
#include <string>

namespace vantorel {

// Where the program's files live, worked out before anything else is built. Paths are joined with "/";
// none ends in a separator except a dataDir from an empty "data.dir", which is rootDir + "/".
struct ServicePaths {
    std::string exeDir;    // folder of the executable
    std::string rootDir;   // PROGRAMDATA + "/Orrisfield/Quillbrook/Vantorel", else exeDir
    std::string configDir; // rootDir + "/config"
    std::string cfgPath;   // configDir + "/vantorel.cfg"
    std::string dataDir;   // from "data.dir": absolute as given, relative below rootDir
    ServiceConfig serviceConfig;
};

// Resolves the folders, creates the data root and the configuration folder, seeds "vantorel.cfg" from
// the template beside the executable when there is none, and reads it. `programData` is the value of
// PROGRAMDATA (empty when unset). Messages go to "vantorel.app". Returns false only when the
// executable's folder cannot be determined (`executablePath` throws); `paths` is then incomplete.
bool resolveServicePaths(const std::function<std::string()>& executablePath, const std::string& programData,
                         ServicePaths& paths);

} // namespace vantorel
