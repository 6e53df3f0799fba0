#pragma once

#include <chrono>
#include <cstdint>

namespace vantorel {

// Tells a server that has stopped taking the stream from one that is merely slow. A send only hands
// bytes to the kernel, which queues megabytes (minutes of a stream) before a send blocks, so the
// connection's acknowledged byte count is what shows the server taking: while bytes wait, it must keep
// growing. One per connection, used by the stream's worker alone.
class ServerTakeWatch {
public:
    using Clock = std::chrono::steady_clock;

    // One look at the connection: `acknowledged` bytes taken by the server so far, `waiting` handed over
    // and not yet taken. False once bytes have waited with none taken for `limit` or longer.
    bool takes(Clock::time_point now, std::uint64_t acknowledged, std::uint64_t waiting,
               std::chrono::nanoseconds limit) noexcept;
    // A new connection: nothing seen yet.
    void reset() noexcept { looked_ = false; }

private:
    bool looked_ = false;
    std::uint64_t acknowledged_ = 0;
    bool waited_ = false; // bytes waited at the look idleSince_ is from
    // Since when the server has taken nothing while bytes waited.
    Clock::time_point idleSince_{};
};

} // namespace vantorel
