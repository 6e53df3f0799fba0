#include "streaming/MetadataConfig.h"

namespace vantorel {

Poco::JSON::Object::Ptr metadataConfigToJson(const MetadataConfig& config) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("file_enabled", config.file_enabled);
    object->set("file_path", config.file_path);
    object->set("file_poll_ms", config.file_poll_ms);
    object->set("udp_enabled", config.udp_enabled);
    object->set("udp_port", static_cast<int32_t>(config.udp_port));
    object->set("udp_bind", config.udp_bind);
    return object;
}

MetadataConfig metadataConfigFromJson(const Poco::JSON::Object::Ptr& object) {
    MetadataConfig config;
    if (object.isNull()) return config;
    try {
        // optValue converts through the JSON library and falls back to the given value when it cannot.
        config.file_enabled = object->optValue<bool>("file_enabled", config.file_enabled);
        config.file_path = object->optValue<std::string>("file_path", config.file_path);
        config.file_poll_ms = object->optValue<int32_t>("file_poll_ms", config.file_poll_ms);
        config.udp_enabled = object->optValue<bool>("udp_enabled", config.udp_enabled);
        const int32_t port = object->optValue<int32_t>("udp_port", config.udp_port);
        config.udp_port = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu);
        config.udp_bind = object->optValue<std::string>("udp_bind", config.udp_bind);
    } catch (...) {
        // Only an allocation failure gets here; what was read so far stands.
    }
    return config;
}

} // namespace vantorel
