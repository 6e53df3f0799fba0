#pragma once

// Header-only: the text helpers the service and message tests share: log lines joined for a failure
// message, and JSON objects read and written compactly.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantorel::test {

// One line after the other, each ended by a newline (the lines a failed check prints).
inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Whether any of the lines holds `text`.
inline bool anyLineHolds(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The JSON object in `text`; throws when the text is no JSON object.
inline Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The object as the service writes it: compact, keys in the object's order.
inline std::string compactJson(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

} // namespace vantorel::test
