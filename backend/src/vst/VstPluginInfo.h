#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace vantorel {

// One plug-in the scan found, as operators pick it for a slot. The scan knows a plug-in only by its file
// name and header (it never loads one), so vendor and format say what kind of file it is.
struct VstPluginInfo {
    std::string path;
    std::string name;
    std::string vendor;
    std::string version;
    std::string category;
    std::string format; // "vst3" or "vst2"
    int num_inputs = 0;
    int num_outputs = 0;
    bool is_instrument = false;
    // Why this host cannot load the entry, as far as the scan tells from the files without loading one
    // (VstManager::unloadableReason); empty when nothing stands against a load.
    std::string unloadable;
};

// {"path", "name", "vendor", "version", "category", "format", "num_inputs", "num_outputs", "is_instrument"},
// and "unloadable" with its reason when there is one (absent otherwise), as the browser lists it; the keys
// come out sorted.
Poco::JSON::Object::Ptr pluginInfoToJson(const VstPluginInfo& info);

} // namespace vantorel
