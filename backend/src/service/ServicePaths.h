#pragma once

#include "service/ConfigFileState.h"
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
    // A stop was asked while "vantorel.cfg" was waited for.
    bool stopAsked = false;
};

// Resolves the folders, creates the data root and the configuration folder, seeds "vantorel.cfg" from
// the template beside the executable when there is none (nothing in its place), and reads it. A
// "vantorel.cfg" that is there but cannot be read (ConfigFileState) is waited for through `waiter` until it
// can: the service never starts without the operator's configuration. A data root that cannot be created
// falls back to the executable's folder, unless a link on its way cannot be followed (a disk not mounted
// yet): its configuration is waited for then. `programData` is the value of PROGRAMDATA (empty when
// unset). Messages go to "vantorel.app". Returns false when the executable's folder cannot be determined
// (`executablePath` throws; `paths` is then incomplete) and when a stop was asked during the wait
// (`paths.stopAsked`).
bool resolveServicePaths(const std::function<std::string()>& executablePath, const std::string& programData,
                         ServicePaths& paths, const ConfigFileWaiter& waiter = terminationAwareWaiter());

} // namespace vantorel
