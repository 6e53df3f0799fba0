#include "streaming/protocols/TitleUpdateOrder.h"

namespace vantorel {

std::uint64_t TitleUpdateOrder::take() { return taken_.fetch_add(1) + 1; }

bool TitleUpdateOrder::sendInTurn(std::uint64_t ticket, const std::function<void()>& send) {
    std::lock_guard<std::mutex> lock(sending_);
    if (ticket <= lastSent_) return false;
    // Counted as sent whatever the server answers: an older title must not follow a newer one that failed.
    lastSent_ = ticket;
    send();
    return true;
}

} // namespace vantorel
