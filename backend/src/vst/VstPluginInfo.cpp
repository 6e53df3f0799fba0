/*
 * Turns one scanned plug-in entry into the JSON object the browser lists, each field under its own
 * key, adding "unloadable" only when the scan gave a reason.
 */
#include "vst/VstPluginInfo.h"

namespace vantorel {

Poco::JSON::Object::Ptr pluginInfoToJson(const VstPluginInfo& info) {
    // Poco's reference-counted pointer takes ownership of the new object, which is freed with its
    // last reference.
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("path", info.path);
    object->set("name", info.name);
    object->set("vendor", info.vendor);
    object->set("version", info.version);
    object->set("category", info.category);
    object->set("format", info.format);
    object->set("num_inputs", info.num_inputs);
    object->set("num_outputs", info.num_outputs);
    object->set("is_instrument", info.is_instrument);
    if (!info.unloadable.empty()) object->set("unloadable", info.unloadable);
    return object;
}

} // namespace vantorel
