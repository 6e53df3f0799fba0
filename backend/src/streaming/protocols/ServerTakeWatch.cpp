#include "streaming/protocols/ServerTakeWatch.h"

namespace vantorel {

bool ServerTakeWatch::takes(Clock::time_point now, std::uint64_t acknowledged, std::uint64_t waiting,
                            std::chrono::nanoseconds limit) noexcept {
    // Nothing waiting (no audio, or all of it taken) is no stall, nor is a byte taken since the last look;
    // bytes seen waiting for the first time are counted from this look, the first that knows of them.
    if (!looked_ || acknowledged != acknowledged_ || waiting == 0 || !waited_) {
        looked_ = true;
        acknowledged_ = acknowledged;
        waited_ = waiting != 0;
        idleSince_ = now;
        return true;
    }
    return now - idleSince_ < limit;
}

} // namespace vantorel
