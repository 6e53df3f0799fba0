#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

namespace vantorel {

// The title now on air.
struct StreamMetadata {
    std::string artist;
    std::string title;
    std::string album;
    std::string formatted;
    std::string source;
    int64_t timestamp = 0;   // milliseconds since the epoch

    // {"artist", "title", "album", "formatted", "source", "timestamp"}.
    static Poco::JSON::Object::Ptr toJson(const StreamMetadata& metadata);
};

} // namespace vantorel
