#include "streaming/MetadataConfig.h"

#include "core/MessageFields.h"

#include <cmath>
#include <limits>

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

MetadataConfig metadataConfigFromJson(const Poco::JSON::Object::Ptr& object, std::vector<std::string>* notNumbers,
                                      std::vector<std::string>* notFlags) {
    MetadataConfig config;
    if (object.isNull()) return config;
    try {
        // Truncated toward zero; a number beyond the int range has no int form and keeps the default.
        const auto intMember = [&](const char* key, int32_t fallback) {
            double number = 0.0;
            const NumberField field = readNumber(object, key, number);
            if (field == NumberField::NotANumber && notNumbers) notNumbers->push_back(key);
            const double whole = std::trunc(number);
            if (field != NumberField::Number || whole < std::numeric_limits<int32_t>::min() ||
                whole > std::numeric_limits<int32_t>::max()) {
                return fallback;
            }
            return static_cast<int32_t>(whole);
        };
        const auto flagMember = [&](const char* key, bool fallback) {
            bool value = fallback;
            if (readFlag(object, key, value) == FlagField::NotAFlag && notFlags) notFlags->push_back(key);
            return value;
        };
        // Texts: optValue converts through the JSON library and falls back to the given value when it cannot.
        config.file_enabled = flagMember("file_enabled", config.file_enabled);
        config.file_path = object->optValue<std::string>("file_path", config.file_path);
        config.file_poll_ms = intMember("file_poll_ms", config.file_poll_ms);
        config.udp_enabled = flagMember("udp_enabled", config.udp_enabled);
        const int32_t port = intMember("udp_port", config.udp_port);
        config.udp_port = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu);
        config.udp_bind = object->optValue<std::string>("udp_bind", config.udp_bind);
    } catch (...) {
        // Only an allocation failure gets here; what was read so far stands.
    }
    return config;
}

} // namespace vantorel
