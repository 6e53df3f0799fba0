#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace vantorel {

// Keeps one stream's title updates in the order they were handed over. Each update runs on a thread
// of its own, so without this a later title could reach the server before an earlier one, which would
// then stay shown. An update takes a ticket when it is handed over (on the stream's worker, in order);
// each then sends when every earlier ticket's update is done, so the server gets every title, in order,
// and the newest is the one that stays.
class TitleUpdateOrder {
public:
    std::uint64_t take();
    // Waits until the updates of every earlier ticket are done, then runs `send`.
    void sendInTurn(std::uint64_t ticket, const std::function<void()>& send);
    // The update of `ticket` will never run (its thread could not be started): later ones do not wait
    // for it.
    void abandon(std::uint64_t ticket);

private:
    void passOver(); // the caller holds mutex_

    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t taken_ = 0;
    std::uint64_t next_ = 1; // the ticket whose turn it is
    std::set<std::uint64_t> abandoned_;
};

} // namespace vantorel
