#pragma once

#include <cstdint>

namespace vantorel::platform {

// What the kernel knows of the bytes a connected TCP socket has been handed: how many of them the peer
// has acknowledged so far, how many still wait (sent and not yet acknowledged, or not yet sent), and the
// room the peer offers beyond the acknowledged bytes (its advertised receive window). The window's far
// end moves on only as the peer's program reads: a peer whose program has stopped still acknowledges what
// its kernel buffers, but the end of its window stays where it was.
struct TcpSendQueue {
    std::uint64_t acknowledged = 0;
    std::uint64_t waiting = 0;
    std::uint64_t window = 0;
    bool windowKnown = false; // kernels before 5.4 do not tell the window
};

// Reads the send queue of the TCP socket `fd`; false when the socket cannot tell (closed, not TCP).
bool readTcpSendQueue(int fd, TcpSendQueue& queue) noexcept;

} // namespace vantorel::platform
