#include "streaming/MetadataConfig.h"

#include <Poco/Exception.h>

#include <limits>

namespace vantorel {

namespace {

bool boolMember(const Poco::JSON::Object& object, const std::string& key, bool fallback) {
    if (!object.has(key)) return fallback;
    const Poco::Dynamic::Var value = object.get(key);
    if (!value.isBoolean()) throw Poco::InvalidArgumentException("metadata config: '" + key + "' must be a boolean");
    return value.extract<bool>();
}

std::string textMember(const Poco::JSON::Object& object, const std::string& key, const std::string& fallback) {
    if (!object.has(key)) return fallback;
    const Poco::Dynamic::Var value = object.get(key);
    if (!value.isString()) throw Poco::InvalidArgumentException("metadata config: '" + key + "' must be a text");
    return value.convert<std::string>();
}

int32_t integerMember(const Poco::JSON::Object& object, const std::string& key, int32_t fallback) {
    if (!object.has(key)) return fallback;
    const Poco::Dynamic::Var value = object.get(key);
    if (!value.isInteger()) throw Poco::InvalidArgumentException("metadata config: '" + key + "' must be an integer");
    const Poco::Int64 number = value.convert<Poco::Int64>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        throw Poco::RangeException("metadata config: '" + key + "' is out of range");
    return static_cast<int32_t>(number);
}

} // namespace

Poco::JSON::Object::Ptr metadataConfigToJson(const MetadataConfig& config) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("file_enabled", config.file_enabled);
    object->set("file_path", config.file_path);
    object->set("file_poll_ms", config.file_poll_ms);
    object->set("udp_enabled", config.udp_enabled);
    object->set("udp_port", config.udp_port);
    object->set("udp_bind", config.udp_bind);
    return object;
}

MetadataConfig metadataConfigFromJson(const Poco::JSON::Object& object) {
    MetadataConfig config;
    config.file_enabled = boolMember(object, "file_enabled", config.file_enabled);
    config.file_path = textMember(object, "file_path", config.file_path);
    config.file_poll_ms = integerMember(object, "file_poll_ms", config.file_poll_ms);
    config.udp_enabled = boolMember(object, "udp_enabled", config.udp_enabled);
    config.udp_port = integerMember(object, "udp_port", config.udp_port);
    config.udp_bind = textMember(object, "udp_bind", config.udp_bind);
    return config;
}

} // namespace vantorel
