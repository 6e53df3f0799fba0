// The drift-correcting converter on its own: opening with defaults, the controller's limits and
// direction, the conversion itself (level, channel order), short input, converter errors and the
// no-allocation rule.
#include "engines/io/AsrcBridge.h"
#include "core/SpscRing.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
namespace asrc_bridge_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// One block of 256 frames at 48 kHz, shared by most cases below.
constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

// Writes `samples` into the ring, whole, or fails the test.
void fill(SpscRing& ring, const float* samples, std::size_t count) {
    // write returns how many samples fit, so a ring without room for all of them fails here.
    ASSERT_EQ(ring.write(samples, count), count);
}

// Feeds an endless interleaved signal, one block at a time, wrapping around its end.
class Feeder {
public:
    // Keeps its read position between push calls. With a signal whose length is a whole number of
    // frames, channel alignment survives each wrap.
    explicit Feeder(std::vector<float> signal) : signal_(std::move(signal)) {}
    void push(SpscRing& ring, std::size_t samples) {
        for (std::size_t i = 0; i < samples; ++i) {
            const float v = signal_[position_];
            position_ = (position_ + 1) % signal_.size();
            // A ring that cannot take the sample stops the test at that sample.
            ASSERT_EQ(ring.write(&v, 1), 1u);
        }
    }

private:
    std::vector<float> signal_;
    std::size_t position_ = 0;
};

} // namespace

// Shows the defaults open applies. Zero or negative channels become 1, rate 0 becomes 48000, and a
// target of 0 gives 2048 per channel in these rows. Staging is reserved for (maxFrames + 64) ×
// channels samples, and a maxFrames of 0 needs the same 65 samples as 1.
TEST(AsrcBridgeTest, OpenAppliesDefaultsAndReservesTheStagingRoom) {
    struct Case {
        int32_t channels, rate;
        uint64_t target;
        uint32_t maxFrames;
        int32_t wantChannels, wantRate;
        uint64_t wantTarget;
        std::size_t wantRoom;   // samples the staging buffer must hold without growing
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1, 48000, 2048, 65},
        {-3, 44100, 0, 1, 1, 44100, 2048, 65},
        {2, 48000, 0, 256, 2, 48000, 4096, (256 + 64) * 2},
        {8, 96000, 6000, 8192, 8, 96000, 6000, (8192 + 64) * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        AsrcBridge bridge;
        ASSERT_TRUE(bridge.open(c.channels, c.rate, c.target, c.maxFrames));
        EXPECT_NE(bridge.converter, nullptr);
        EXPECT_EQ(bridge.channels, c.wantChannels);
        EXPECT_EQ(bridge.rate, c.wantRate);
        EXPECT_EQ(bridge.targetFill, c.wantTarget);
        EXPECT_GE(bridge.staging.capacity(), c.wantRoom);
        EXPECT_TRUE(bridge.staging.empty());
        EXPECT_EQ(bridge.ratio, 1.0);
        // The controller's gains are fixed.
        EXPECT_EQ(bridge.kp, 0.05);
        EXPECT_EQ(bridge.ki, 0.0001);
        EXPECT_EQ(bridge.limitPpm, 1000.0);
    }
}

// A single process call moves driftPpm and filteredError away from zero. Reopening must reset the
// ratio, the integral, the filter, both readouts and the staging, and close must drop the
// converter.
TEST(AsrcBridgeTest, ReopeningStartsTheControllerOverAndClosingLeavesNothing) {
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 1536, kFrames));
    const auto noise = pinkNoise(0.5, 4 * kFrames);
    fill(*ring, noise.data(), noise.size());
    std::vector<float> out(kFrames * 2);
    bridge.process(*ring, out.data(), kFrames);
    ASSERT_NE(bridge.driftPpm, 0.0f);
    ASSERT_NE(bridge.filteredError, 0.0);

    ASSERT_TRUE(bridge.open(2, 48000, 1536, kFrames));
    EXPECT_EQ(bridge.ratio, 1.0);
    EXPECT_EQ(bridge.integral, 0.0);
    EXPECT_EQ(bridge.filteredError, 0.0);
    EXPECT_EQ(bridge.driftPpm, 0.0f);
    EXPECT_EQ(bridge.fillPercent, 0.0f);
    EXPECT_TRUE(bridge.staging.empty());

    bridge.close();
    EXPECT_EQ(bridge.converter, nullptr);
    EXPECT_TRUE(bridge.staging.empty());
    bridge.close();   // twice is harmless
}

// process returns 0 and writes neither out nor the ring when there is no converter, out is null or
// frames is 0; the 7.0 fill and the unchanged ring level prove it.
TEST(AsrcBridgeTest, WithoutAConverterOutputOrFramesNothingIsTouched) {
    auto ring = makeSpscRing(32768);
    const auto noise = pinkNoise(0.5, 4 * kFrames);
    fill(*ring, noise.data(), noise.size());
    std::vector<float> out(kFrames * 2, 7.0f);

    AsrcBridge refused;
    // More channels than the converter supports: creation fails and leaves no converter.
    EXPECT_FALSE(refused.open(129, 48000, 0, kFrames));
    EXPECT_EQ(refused.converter, nullptr);
    EXPECT_EQ(refused.process(*ring, out.data(), kFrames), 0u);

    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 0, kFrames));
    EXPECT_EQ(bridge.process(*ring, nullptr, kFrames), 0u);
    EXPECT_EQ(bridge.process(*ring, out.data(), 0), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));
    EXPECT_EQ(ring->filled(), noise.size());
}

// The controller's set point is target plus half a block: 1536 + 256 = 1792 samples, so the error
// is zero and every term stays at rest. fillPercent is 1792 × 100 / 32768 = 5.46875.
TEST(AsrcBridgeTest, AtTargetPlusHalfABlockTheRatioStaysOne) {
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    const uint64_t target = kFrames * 2 * 3;
    ASSERT_TRUE(bridge.open(2, 48000, target, kFrames));
    const std::size_t atTarget = target + kFrames;   // half a block of two channels
    const auto noise = pinkNoise(0.5, atTarget / 2);
    fill(*ring, noise.data(), atTarget);
    std::vector<float> out(kFrames * 2);
    bridge.process(*ring, out.data(), kFrames);
    EXPECT_EQ(bridge.filteredError, 0.0);
    EXPECT_EQ(bridge.integral, 0.0);
    EXPECT_EQ(bridge.driftPpm, 0.0f);
    EXPECT_EQ(bridge.ratio, 1.0);
    EXPECT_FLOAT_EQ(bridge.fillPercent, static_cast<float>(atTarget * 100.0 / 32768.0));
}

// Before every block, ring plus staging is topped up to a fixed level. A surplus drives driftPpm
// negative and the ratio below 1, a shortfall the reverse, and ratio is always 1 + driftPpm ×
// 1e-6.
TEST(AsrcBridgeTest, AFullerRingGivesARatioBelowOneAndAnEmptierOneAboveOne) {
    struct Case {
        long offset;   // samples above (+) or below (-) target + half a block, held every block
        bool below;
    };
    for (const Case c : {Case{1000, true}, Case{-1000, false}}) {
        SCOPED_TRACE(c.offset);
        auto ring = makeSpscRing(32768);
        AsrcBridge bridge;
        const uint64_t target = 4096;
        ASSERT_TRUE(bridge.open(2, 48000, target, kFrames));
        Feeder feeder(pinkNoise(0.5, 4800));
        std::vector<float> out(kFrames * 2);
        // For target 4096 this is 4352 + 1000 = 5352 or 4352 − 1000 = 3352 samples.
        const long level = static_cast<long>(target + kFrames) + c.offset;
        for (int block = 0; block < 2000; ++block) {
            const long buffered = static_cast<long>(ring->filled() + bridge.staging.size());
            if (buffered < level) feeder.push(*ring, static_cast<std::size_t>(level - buffered));
            bridge.process(*ring, out.data(), kFrames);
            ASSERT_LE(std::fabs(bridge.driftPpm), 1000.0f);
        }
        if (c.below) {
            EXPECT_LT(bridge.driftPpm, 0.0f);
            EXPECT_LT(bridge.ratio, 1.0);
        } else {
            EXPECT_GT(bridge.driftPpm, 0.0f);
            EXPECT_GT(bridge.ratio, 1.0);
        }
        EXPECT_NEAR(bridge.ratio, 1.0 + bridge.driftPpm * 1e-6, 1e-10);   // the readout is a float
    }
}

TEST(AsrcBridgeTest, CorrectionAndIntegralStayWithinTheirLimits) {
    // A ring a million samples too full: the integrator runs into its limit of limitPpm / ki = 1e7 within
    // a thousand blocks, and the correction into 1000 ppm.
    auto ring = makeSpscRing(1 << 22);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 4096, kFrames));
    Feeder feeder(pinkNoise(0.5, 4800));
    // 1,004,352 is 1,000,000 samples above the set point of 4096 + 256. Each block then adds one
    // block's worth (512 samples), so the surplus stays.
    feeder.push(*ring, 1'004'352);
    std::vector<float> out(kFrames * 2);
    for (int block = 0; block < 1500; ++block) {
        feeder.push(*ring, kFrames * 2);
        bridge.process(*ring, out.data(), kFrames);
        ASSERT_LE(std::fabs(bridge.integral), 1e7);
        ASSERT_GE(bridge.driftPpm, -1000.0f);
        ASSERT_LE(bridge.driftPpm, 0.0f);
    }
    EXPECT_EQ(bridge.integral, 1e7);
    EXPECT_EQ(bridge.driftPpm, -1000.0f);
    // At the −1000 ppm limit the ratio is 1 − 1000 × 1e-6 = 0.999.
    EXPECT_DOUBLE_EQ(bridge.ratio, 0.999);
    EXPECT_NEAR(bridge.fillPercent, 100.0 * (ring->filled() + bridge.staging.size()) / (1 << 22), 0.01);
}

TEST(AsrcBridgeTest, ConvertsTheSignalUnchangedInLevelAndChannelOrder) {
    // Two different tones: each must come out at its own level on its own channel.
    const std::size_t frames = 48000;
    const auto left = sine(1000.0, 0.5, kRate, frames, 1);
    const auto right = sine(3000.0, 0.25, kRate, frames, 1);
    std::vector<float> stereo(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        stereo[2 * f] = left[f];
        stereo[2 * f + 1] = right[f];
    }
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, kFrames * 2 * 3, kFrames));
    Feeder feeder(stereo);
    // Four blocks (2048 samples) are queued ahead, then each block adds what it takes, so every
    // call must return the full 256 frames.
    feeder.push(*ring, kFrames * 2 * 4);
    std::vector<float> collected;
    std::vector<float> out(kFrames * 2);
    for (int block = 0; block < 150; ++block) {
        feeder.push(*ring, kFrames * 2);
        EXPECT_EQ(bridge.process(*ring, out.data(), kFrames), kFrames);
        collected.insert(collected.end(), out.begin(), out.end());
    }
    // Measures only after 20 blocks (5120 frames), once the converter's start-up has passed.
    const std::size_t settled = 20 * kFrames;
    EXPECT_NEAR(toneAmplitude(collected, 2, 0, 1000.0, kRate, settled), 0.5, 0.005);
    EXPECT_NEAR(toneAmplitude(collected, 2, 1, 3000.0, kRate, settled), 0.25, 0.0025);
    EXPECT_LT(toneAmplitude(collected, 2, 0, 3000.0, kRate, settled), 0.001);
    EXPECT_LT(toneAmplitude(collected, 2, 1, 1000.0, kRate, settled), 0.001);
}

TEST(AsrcBridgeTest, OddChannelCountsNeverRotate) {
    for (const int32_t channels : {3, 5, 6, 7}) {
        SCOPED_TRACE(channels);
        // Channel c holds the constant (c + 1) / 10: a rotation shows as a neighbour's level.
        std::vector<float> levels(static_cast<std::size_t>(channels) * 997);
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<float>(i % channels + 1) * 0.1f;
        // Each push is capped at the free room rounded down to whole frames. The 0 to 2 extra
        // frames every third block keep the fill, and so the ratio, moving.
        auto ring = makeSpscRing(32768);   // not a multiple of any of these channel counts
        AsrcBridge bridge;
        ASSERT_TRUE(bridge.open(channels, 48000, 0, kFrames));
        Feeder feeder(levels);
        std::vector<float> out(kFrames * channels);
        // Long enough to wrap the ring's slots many times, at a drifting ratio.
        for (int block = 0; block < 600; ++block) {
            feeder.push(*ring, std::min<std::size_t>(kFrames * channels + (block % 3) * channels,
                                                     32768 - ring->filled() - (32768 - ring->filled()) % channels));
            bridge.process(*ring, out.data(), kFrames);
            // The first 10 blocks are skipped while the filter fills.
            if (block < 10) continue;   // the sinc filter's start-up
            for (uint32_t f = 0; f < kFrames; ++f)
                for (int32_t c = 0; c < channels; ++c)
                    ASSERT_NEAR(out[f * channels + c], (c + 1) * 0.1f, 0.01f) << "block " << block << " frame " << f;
        }
    }
}

TEST(AsrcBridgeTest, AShortRingPadsTheBlockWithZeros) {
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 1536, kFrames));
    // Only 128 samples, 64 frames of stereo: too few for a 256-frame block.
    const auto noise = pinkNoise(0.5, kFrames / 2);
    fill(*ring, noise.data(), noise.size());
    std::vector<float> out(kFrames * 2, 7.0f);
    const uint32_t produced = bridge.process(*ring, out.data(), kFrames);
    EXPECT_GT(produced, 0u);
    EXPECT_LT(produced, kFrames);
    // The frames that were produced are followed by zeros up to the end of the block, and the ring
    // is left drained.
    EXPECT_TRUE(std::all_of(out.begin() + produced * 2, out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(ring->filled(), 0u);
}

TEST(AsrcBridgeTest, AConverterErrorEmptiesTheStagingAndPadsWithZeros) {
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 1536, kFrames));
    const auto noise = pinkNoise(0.5, 8 * kFrames);
    fill(*ring, noise.data(), noise.size());
    // Gains and limit far beyond the fixed ones drive the ratio outside what the converter accepts.
    bridge.kp = 10.0;
    bridge.limitPpm = 1e9;
    // A target this large makes the ring look almost empty, so the error and the ratio grow far
    // above 1.
    bridge.targetFill = 1'000'000'000;
    std::vector<float> out(kFrames * 2, 7.0f);
    // On the error, process returns 0, clears the staging and zeros the whole block.
    EXPECT_EQ(bridge.process(*ring, out.data(), kFrames), 0u);
    EXPECT_GT(bridge.ratio, 256.0);
    EXPECT_TRUE(bridge.staging.empty());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

TEST(AsrcBridgeTest, ProcessAllocatesNothing) {
    // Sets the flush-to-zero float mode that this scope expects for the processing.
    platform::ScopedFlushToZero ftz;
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    ASSERT_TRUE(bridge.open(2, 48000, 1536, 8192));
    Feeder feeder(pinkNoise(0.5, 4800));
    feeder.push(*ring, 8192 * 2);
    std::vector<float> out(8192 * 2);
    // Counts allocations from here on. Block sizes up to the 8192 frames given to open must fit in
    // the reserved staging without growing it.
    AllocationCounter counter;
    for (uint32_t frames : {64u, 256u, 1024u, 8192u, 256u}) {
        // The push is capped at the ring's free room, so the fill never fails for lack of space.
        feeder.push(*ring, std::min<std::size_t>(frames * 2, 32768 - ring->filled()));
        bridge.process(*ring, out.data(), frames);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace asrc_bridge_test
} // namespace
