#include "streaming/protocols/TitleUpdateOrder.h"

namespace vantorel {

std::uint64_t TitleUpdateOrder::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++taken_;
}

void TitleUpdateOrder::sendInTurn(std::uint64_t ticket, const std::function<void()>& send) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return next_ == ticket; });
    }
    // The turn passes on however the send ends: a later title must never wait for good.
    struct PassOn {
        TitleUpdateOrder& order;
        ~PassOn() {
            std::lock_guard<std::mutex> lock(order.mutex_);
            ++order.next_;
            order.passOver();
            order.turn_.notify_all();
        }
    } passOn{*this};
    send();
}

void TitleUpdateOrder::abandon(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_.insert(ticket);
    passOver();
    turn_.notify_all();
}

void TitleUpdateOrder::passOver() {
    while (abandoned_.erase(next_) > 0) ++next_;
}

} // namespace vantorel
