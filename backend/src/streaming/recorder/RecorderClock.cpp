/*
 * Reads the system's steady clock and turns the current calendar time into local date and time.
 */
#include "streaming/recorder/RecorderClock.h"

namespace vantorel {

std::chrono::steady_clock::time_point RecorderClock::steadyNow() { return std::chrono::steady_clock::now(); }

std::tm RecorderClock::localNow() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this caller's own struct, not shared static storage, so threads calling at
    // once do not clash.
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

} // namespace vantorel
