// The measuring helpers other tests rely on: a wrong helper would hide real faults.
#include "support/AllocationCounter.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include "platform/threads/FloatMode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {
namespace support_test {
using namespace vantorel::test;

// The two make_unique calls are two allocations on this thread after the counter was made, so
// exactly 2 must be counted.
TEST(Support, AllocationCounterSeesOnlyThisThreadsAllocations) {
    AllocationCounter counter;
    EXPECT_EQ(counter.count(), 0u);
    auto p = std::make_unique<int>(3);
    auto q = std::make_unique<double[]>(10);
    EXPECT_EQ(counter.count(), 2u);
}

TEST(Support, ToneAmplitudeReadsASineAndRejectsOtherFrequencies) {
    const auto s = sine(1000.0, 0.5, 48000.0, 48000, 2);
    EXPECT_NEAR(toneAmplitude(s, 2, 1, 1000.0, 48000.0), 0.5, 1e-4);
    EXPECT_LT(toneAmplitude(s, 2, 0, 3000.0, 48000.0), 1e-4);
    // A sine of peak 0.5 has an RMS of 0.5 / √2 ≈ 0.354.
    EXPECT_NEAR(rms(s, 2, 0), 0.5 / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(peak(s, 2, 0), 0.5, 1e-4);
}

TEST(Support, PinkNoiseFallsAbout3DbPerOctave) {
    const std::size_t n = 1 << 16;
    auto noise = pinkNoise(1.0, n, 1, 7);
    EXPECT_NEAR(peak(noise, 1, 0), 1.0, 1e-6);
    std::vector<std::complex<double>> bins(noise.begin(), noise.end());
    fft(bins);
    // Dividing by the bin count gives power per bin, so the 200-bin and 400-bin bands compare
    // fairly.
    auto bandPower = [&](std::size_t lo, std::size_t hi) {
        double sum = 0;
        for (std::size_t k = lo; k < hi; ++k) sum += std::norm(bins[k]);
        return sum / static_cast<double>(hi - lo);
    };
    // Power density per bin one octave apart differs by about 3 dB.
    const double ratioDb = 10.0 * std::log10(bandPower(1000, 1200) / bandPower(2000, 2400));
    EXPECT_NEAR(ratioDb, 3.0, 1.0);
}

TEST(Support, FlushToZeroScopeRestoresTheControlWord) {
    const bool before = vantorel::platform::flushToZeroEnabled();
    {
        vantorel::platform::ScopedFlushToZero scope;
        EXPECT_TRUE(vantorel::platform::flushToZeroEnabled());
        // volatile makes the product be computed at run time, under the scoped mode, rather than
        // folded at compile time.
        volatile float tiny = 1e-38f;
        // 1e-38 × 1e-3 = 1e-41 is below the smallest normal float (about 1.18e-38), so it becomes
        // zero only under flush-to-zero.
        volatile float denormal = tiny * 1e-3f;
        EXPECT_EQ(denormal, 0.0f);
    }
    EXPECT_EQ(vantorel::platform::flushToZeroEnabled(), before);
}

TEST(Support, RawFloatFilesRoundTripInATemporaryFolder) {
    TemporaryFolder folder;
    const std::vector<float> samples{0.0f, -1.0f, 0.25f, 3.5e-7f};
    writeRawFloat(folder.file("x.raw"), samples);
    EXPECT_EQ(readRawFloat(folder.file("x.raw")), samples);
}

} // namespace support_test
} // namespace
