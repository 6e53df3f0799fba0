// The frame headers of a WebSocket's incoming bytes, followed as they pass: when each frame begins and
// ends however the bytes are split, a data frame beyond the bound refused from its header on (a control
// frame is the library's to bound), and a frame without payload told apart.
#include "web/WsFrameWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace ws_frame_watch_test {
using namespace vantorel;
using Event = WsFrameHeaders::Event;

namespace {

// A masked frame from a browser: opcode with FIN, the length in its shortest form, a zero mask.
std::string frame(unsigned char opcode, std::uint64_t payload, bool fin = true) {
    std::string bytes;
    bytes += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    if (payload < 126) {
        bytes += static_cast<char>(0x80 | payload);
    } else if (payload <= 0xFFFF) {
        bytes += static_cast<char>(0x80 | 126);
        bytes += static_cast<char>(payload >> 8);
        bytes += static_cast<char>(payload & 0xFF);
    } else {
        bytes += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((payload >> shift) & 0xFF);
    }
    bytes += std::string(4, '\0');
    return bytes + std::string(payload, 'x');
}

struct Seen {
    std::vector<Event> events;
    std::uint64_t tooLarge = 0;
    bool fine = true;
};

Seen feed(const std::string& bytes, std::size_t piece) {
    WsFrameHeaders headers(16384);
    Seen seen;
    const auto observer = [&](Event event, std::uint64_t payload) {
        // One begun per frame is enough to follow; repeats within a frame would be a fault.
        seen.events.push_back(event);
        if (event == Event::frameTooLarge) seen.tooLarge = payload;
    };
    for (std::size_t at = 0; at < bytes.size() && seen.fine; at += piece) {
        const std::string part = bytes.substr(at, piece);
        seen.fine = headers.feed(reinterpret_cast<const unsigned char*>(part.data()), part.size(), observer);
    }
    return seen;
}

} // namespace

TEST(WsFrameHeaders, FramesAreFollowedFromTheirFirstByteToTheirLastHoweverTheBytesAreSplit) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Event> events;
        bool fine;
        std::uint64_t tooLarge;
    };
    const std::vector<Event> one = {Event::frameBegun, Event::frameEnded};
    const Case cases[] = {
        {"a short text frame", frame(0x1, 15), one, true, 0},
        {"a frame of exactly the bound, with a 16-bit length", frame(0x1, 16384), one, true, 0},
        {"three frames of one message", frame(0x1, 16000, false) + frame(0x0, 16000, false) + frame(0x0, 16000),
         {Event::frameBegun, Event::frameEnded, Event::frameBegun, Event::frameEnded, Event::frameBegun,
          Event::frameEnded},
         true, 0},
        {"one byte beyond the bound", frame(0x1, 16385), {Event::frameBegun, Event::frameTooLarge}, false, 16385},
        {"a binary frame beyond it, with a 64-bit length", frame(0x2, 70000),
         {Event::frameBegun, Event::frameTooLarge}, false, 70000},
        {"a ping with payload", frame(0x9, 125), one, true, 0},
        {"an empty text frame", frame(0x1, 0), {Event::frameBegun, Event::emptyFrame, Event::frameEnded}, true, 0},
        {"an empty ping after a text frame", frame(0x1, 3) + frame(0x9, 0),
         {Event::frameBegun, Event::frameEnded, Event::frameBegun, Event::emptyFrame, Event::frameEnded}, true, 0},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Seen seen = feed(c.bytes, piece);
            EXPECT_EQ(seen.events, c.events);
            EXPECT_EQ(seen.fine, c.fine);
            EXPECT_EQ(seen.tooLarge, c.tooLarge);
        }
    }
}

} // namespace ws_frame_watch_test
} // namespace
