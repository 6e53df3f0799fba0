#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace vantorel::test {

namespace detail {

// The first port of the kernel's range for outgoing connections' local ports.
inline unsigned ephemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 32768;
    range >> first;
    return first;
}

inline bool bindable(unsigned port) {
    try {
        Poco::Net::ServerSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<unsigned short>(port)), true, false);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace detail

// The first of `count` consecutive loopback ports nobody listens on right now, for servers that use a
// port and the ones after it (a Shoutcast server's own port and its source port + 1). The ports lie
// below the range the kernel takes outgoing connections' local ports from: there, any loopback client on
// the machine could take the port between this probe and the server's bind, or while a test has stopped
// the server to start it again at the same port.
inline unsigned short freePortRun(unsigned count) {
    const unsigned end = detail::ephemeralRangeStart();
    const unsigned begin = end > 16384u + 1024u ? end - 16384u : 1024u;
    if (end <= begin + count) throw std::runtime_error("no room for test ports below the ephemeral range");
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(begin, end - count);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const unsigned first = pick(random);
        bool free = true;
        for (unsigned i = 0; i < count && free; ++i) free = detail::bindable(first + i);
        if (free) return static_cast<unsigned short>(first);
    }
    throw std::runtime_error("no run of free loopback ports found");
}

// A loopback port nobody listens on right now, so that services started side by side never collide.
inline unsigned short freePort() { return freePortRun(1); }

} // namespace vantorel::test
