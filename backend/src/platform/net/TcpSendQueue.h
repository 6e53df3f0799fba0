#pragma once

#include <cstdint>

namespace vantorel::platform {

// What the kernel knows of the bytes a connected TCP socket has been handed: how many of them the peer
// has acknowledged so far, and how many still wait (sent and not yet acknowledged, or not yet sent).
struct TcpSendQueue {
    std::uint64_t acknowledged = 0;
    std::uint64_t waiting = 0;
};

// Reads the send queue of the TCP socket `fd`; false when the socket cannot tell (closed, not TCP).
bool readTcpSendQueue(int fd, TcpSendQueue& queue) noexcept;

} // namespace vantorel::platform
