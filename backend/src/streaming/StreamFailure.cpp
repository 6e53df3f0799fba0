/*
 * Builds the named values a stream failure carries and turns them into a JSON object for the
 * browser and a fold key for the log. Texts pass through sanitizeForLog with a 512-byte limit as
 * they are set, and 32-bit lists are widened to 64-bit so every number has one type.
 */
#include "streaming/StreamFailure.h"

#include "core/LogSanitizer.h"

#include <Poco/JSON/Array.h>

namespace vantorel {

namespace {

constexpr std::size_t kTextBytes = 512;

} // namespace

// Setting a key again replaces its value; returning *this lets calls chain, as serverArgs does.
FailureArgs& FailureArgs::set(const std::string& key, std::int64_t value) {
    values_[key] = value;
    return *this;
}

FailureArgs& FailureArgs::set(const std::string& key, const std::string& value) {
    // A text may quote a server's or a library's words: the browser gets one line of valid UTF-8.
    values_[key] = sanitizeForLog(value, kTextBytes);
    return *this;
}

FailureArgs& FailureArgs::set(const std::string& key, const std::vector<std::int32_t>& values) {
    values_[key] = std::vector<std::int64_t>(values.begin(), values.end());
    return *this;
}

const FailureArgs::Value* FailureArgs::find(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? nullptr : &found->second;
}

Poco::JSON::Object::Ptr FailureArgs::toJson() const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& [key, value] : values_) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            object->set(key, static_cast<Poco::Int64>(*number));
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            object->set(key, *text);
        } else {
            // The only alternative left is the integer list, so std::get cannot throw here.
            Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
            for (const std::int64_t item : std::get<std::vector<std::int64_t>>(value))
                list->add(static_cast<Poco::Int64>(item));
            object->set(key, list);
        }
    }
    return object;
}

std::string StreamFailure::foldKey() const {
    std::string key = code;
    // Example: code "connect_failed" with host "a" and port 8000 gives "connect_failed\na\n8000";
    // an absent key adds nothing, and a list value would add only the newline.
    for (const char* name : {"host", "port", "mount"}) {
        const FailureArgs::Value* value = args.find(name);
        if (value == nullptr) continue;
        key += '\n';
        if (const auto* number = std::get_if<std::int64_t>(value)) {
            key += std::to_string(*number);
        } else if (const auto* text = std::get_if<std::string>(value)) {
            key += *text;
        }
    }
    return key;
}

FailureArgs serverArgs(const std::string& host, std::int64_t port) {
    FailureArgs args;
    args.set("host", host).set("port", port);
    return args;
}

} // namespace vantorel
