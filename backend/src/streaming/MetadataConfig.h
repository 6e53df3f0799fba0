#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// Where titles come from besides the browser: a watched file and a UDP listener.
struct MetadataConfig {
    bool file_enabled = false;
    std::string file_path;
    int32_t file_poll_ms = 1000;  // stored as given; the watcher bounds it when it waits
    bool udp_enabled = false;
    uint16_t udp_port = 9154;
    std::string udp_bind = "0.0.0.0";

    bool operator==(const MetadataConfig&) const = default;
};

// {"file_enabled", "file_path", "file_poll_ms", "udp_enabled", "udp_port", "udp_bind"}; the JSON library
// writes the keys sorted.
Poco::JSON::Object::Ptr metadataConfigToJson(const MetadataConfig& config);

// The defaults, each overridden by the object's member of that name when the JSON library can convert
// it to the field's type, the two numbers only when they are numbers (finiteNumber; truncated, and a
// number beyond the int range keeps the default); a null object gives the defaults. A number member that is there but is no number keeps its default and has its key added
// to `notNumbers` (when given), and a flag member ("file_enabled", "udp_enabled") that is no flag
// (flagValue: "no", "off", null) likewise to `notFlags`, so that a message can be refused and a restore
// can say what it did not take. Never throws: a stored or sent configuration with one bad member still
// restores the others. No range is enforced; the port keeps the low 16 bits of the 32-bit number given.
MetadataConfig metadataConfigFromJson(const Poco::JSON::Object::Ptr& object,
                                      std::vector<std::string>* notNumbers = nullptr,
                                      std::vector<std::string>* notFlags = nullptr);

} // namespace vantorel
