// The serial-number sequence of an Ogg encoder class with a clock of the test's own: seeded lazily from
// the clock, then the 32-bit linear congruential step with the top bit of the serial cleared.
#include "streaming/encoders/OggSerialSequence.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace ogg_serial_sequence_test {
using vantorel::OggSerialSequence;

TEST(OggSerialSequence, TheClockIsReadOnceAtTheFirstNumberAndEachNumberIsTheNextStep) {
    int clockReads = 0;
    OggSerialSequence sequence([&] {
        ++clockReads;
        return std::uint32_t(1765432100);
    });
    EXPECT_EQ(clockReads, 0) << "the seed is taken at the first init, not when the sequence is made";

    std::uint32_t seed = 1765432100;
    for (int i = 0; i < 5; ++i) {
        seed = seed * 1103515245u + 12345u;
        EXPECT_EQ(sequence.next(), std::int32_t(seed & 0x7fffffffu)) << "number " << i;
    }
    EXPECT_EQ(clockReads, 1);
}

TEST(OggSerialSequence, TheStepWrapsIn32BitsAndTheSerialNeverHasItsTopBitSet) {
    // Worked by hand from seed x 1103515245 + 12345 modulo 2^32, then the top bit cleared.
    struct Case {
        std::uint32_t clock;
        std::int32_t serial;
    };
    const Case cases[] = {
        {0u, 12345},
        {1u, 1103527590},
        {2u, 59559187},           // 2207042835 has its top bit set
        {0xffffffffu, 1043980748}, // wraps to 3191464396, top bit set
    };
    for (const Case& c : cases) {
        OggSerialSequence sequence([&] { return c.clock; });
        EXPECT_EQ(sequence.next(), c.serial) << c.clock;
    }
}

} // namespace ogg_serial_sequence_test
} // namespace
