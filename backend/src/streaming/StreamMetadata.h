#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

namespace vantorel {

// The title now on air: the one record that the title sources, the title keeper and the stream outputs
// pass around. A default record has empty texts and timestamp 0 (never accepted).
struct StreamMetadata {
    std::string artist;     // UTF-8
    std::string title;      // UTF-8
    std::string album;      // UTF-8
    std::string formatted;  // the one line the streaming servers announce, normally artist - title
    std::string source;     // "manual", "websocket", "file", "udp" or whatever a caller passed
    int64_t timestamp = 0;  // milliseconds since the epoch at which the title was accepted

    // {"artist", "title", "album", "formatted", "source", "timestamp" (64-bit)}; the JSON library
    // writes the keys sorted.
    Poco::JSON::Object::Ptr toJson() const;
};

} // namespace vantorel
