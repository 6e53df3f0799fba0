#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace vantorel {

// The serial numbers an encoder class gives its Ogg streams: a linear congruential sequence (seed x
// 1103515245 + 12345 in 32 bits, the serial being the new seed with its top bit cleared), seeded from the
// clock the first time a number is asked for. Stream workers initialise encoders of one class at the same
// time, so the seed lives in one atomic and advances through a compare-and-exchange loop: every caller
// gets a step of its own, and no two callers see the same seed.
class OggSerialSequence {
public:
    // Whole seconds since 1970; read only until the sequence is seeded.
    using Clock = std::function<std::uint32_t()>;

    explicit OggSerialSequence(Clock clock = secondsSinceEpoch);
    OggSerialSequence(const OggSerialSequence&) = delete;
    OggSerialSequence& operator=(const OggSerialSequence&) = delete;

    // Advances the seed and returns the next serial number (0 to 2^31 - 1).
    std::int32_t next();

    static std::uint32_t secondsSinceEpoch();
    static std::uint32_t advance(std::uint32_t seed) noexcept { return seed * 1103515245u + 12345u; }

private:
    // The seed in the low 32 bits and, above them, a flag that says it was taken from the clock: seeding
    // and advancing are one exchange, so two first callers cannot both seed.
    static constexpr std::uint64_t kSeeded = std::uint64_t(1) << 32;

    Clock clock_;
    std::atomic<std::uint64_t> state_{0};
};

} // namespace vantorel
