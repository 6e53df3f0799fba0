#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantorel {

// Keeps one stream's title updates in the order they were handed over. Each update runs on a thread
// of its own, so a later title could reach the server before an earlier one, which would then stay
// shown. An update takes a ticket when it is handed over (on the stream's worker, in order); the updates
// then send one at a time, and one whose title is older than a title already sent is dropped unsent:
// the newest title is the one that stays.
class TitleUpdateOrder {
public:
    std::uint64_t take();
    // Runs `send` for the update holding `ticket`, unless a newer one has been sent already; false then.
    bool sendInTurn(std::uint64_t ticket, const std::function<void()>& send);

private:
    std::atomic<std::uint64_t> taken_{0};
    std::mutex sending_;
    std::uint64_t lastSent_ = 0; // guarded by sending_
};

} // namespace vantorel
