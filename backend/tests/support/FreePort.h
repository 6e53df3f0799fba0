#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <stdexcept>

namespace vantorel::test {

// A loopback port nobody listens on right now, so that services started side by side never collide.
inline unsigned short freePort() {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    return socket.address().port();
}

// The first of `count` consecutive loopback ports nobody listens on right now, for servers that use a
// port and the ones after it (a Shoutcast server's own port and its source port + 1).
inline unsigned short freePortRun(unsigned count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const unsigned short first = freePort();
        if (first + count - 1 > 65535u) continue;
        bool free = true;
        for (unsigned i = 1; i < count && free; ++i) {
            try {
                Poco::Net::ServerSocket probe;
                probe.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<unsigned short>(first + i)), true, false);
            } catch (...) {
                free = false;
            }
        }
        if (free) return first;
    }
    throw std::runtime_error("no run of free loopback ports found");
}

} // namespace vantorel::test
