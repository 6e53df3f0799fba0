#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

namespace vantorel {

// Where titles come from: a watched file and a UDP listener.
struct MetadataConfig {
    bool file_enabled = false;
    std::string file_path;
    int32_t file_poll_ms = 1000;
    bool udp_enabled = false;
    int32_t udp_port = 9154;
    std::string udp_bind = "0.0.0.0";
};

// {"file_enabled", "file_path", "file_poll_ms", "udp_enabled", "udp_port", "udp_bind"}.
Poco::JSON::Object::Ptr metadataConfigToJson(const MetadataConfig& config);

// The defaults, overridden by every member the object has. A member of the wrong type throws
// Poco::Exception (or std::exception for a number out of range).
MetadataConfig metadataConfigFromJson(const Poco::JSON::Object& object);

} // namespace vantorel
