/*
 * Hands out Ogg serial numbers from one state that several threads may advance at once. The clock
 * seeds it on first use, inside the same atomic exchange that takes the first step.
 */
#include "streaming/encoders/OggSerialSequence.h"

#include <chrono>
#include <utility>

namespace vantorel {

OggSerialSequence::OggSerialSequence(Clock clock) : clock_(std::move(clock)) {}

std::uint32_t OggSerialSequence::secondsSinceEpoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::int32_t OggSerialSequence::next() {
    std::uint64_t current = state_.load(std::memory_order_relaxed);
    // The clock is read once per caller at most, and only while no caller has seeded the sequence.
    bool clockRead = false;
    std::uint32_t clockSeed = 0;
    std::uint64_t wanted = 0;
    do {
        std::uint32_t seed;
        // Once seeded, the low 32 bits are the seed and the clock is not consulted.
        if (current & kSeeded) {
            seed = static_cast<std::uint32_t>(current);
        } else {
            if (!clockRead) {
                clockSeed = clock_();
                clockRead = true;
            }
            seed = clockSeed;
        }
        wanted = kSeeded | advance(seed);
    } while (!state_.compare_exchange_weak(current, wanted, std::memory_order_relaxed));
    // Clearing the top bit keeps the serial non-negative as an int32; for example, a seed of
    // 0x80000005 gives 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wanted) & 0x7fffffffu);
}

} // namespace vantorel
