// The shared nine-band split: its fastest steps (the AVX-512 wavefront where the processor has it) give
// the SSE2 steps' samples, band energies and split memories bit for bit, over programme, any channel
// count and block length, with and without a soloed band, and block after block.
#include "engines/dsp/DspBlocks.h"
#include "engines/stages/NineBandSplit.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace nine_band_split_test {
using namespace vantorel;

namespace {

constexpr double kSplitRate = 48000.0;

struct NineBandRun {
    std::array<Biquad, kNineBandSplits> splits;
    std::array<double, kNineBands> energy{};
};

NineBandRun nineBandStart() {
    constexpr double kSplitHz[kNineBandSplits] = {60.0, 150.0, 400.0, 900.0, 2000.0, 4000.0, 7000.0, 12000.0};
    NineBandRun run;
    for (int l = 0; l < kNineBandSplits; ++l) designOnePoleLowpass(run.splits[l], kSplitRate, kSplitHz[l]);
    return run;
}

// Split memories compared as bits (a zero's sign included).
bool sameMemories(const NineBandRun& a, const NineBandRun& b) {
    for (int l = 0; l < kNineBandSplits; ++l)
        if (std::memcmp(a.splits[l].z1, b.splits[l].z1, sizeof a.splits[l].z1) != 0 ||
            std::memcmp(a.splits[l].z2, b.splits[l].z2, sizeof a.splits[l].z2) != 0)
            return false;
    return true;
}

TEST(NineBandSplitPaths, FastestStepsMatchSse2BitForBitOnProgramme) {
    platform::ScopedFlushToZero ftz;
    constexpr double kGains[kNineBands] = {1.4, 0.7, 1.0, 2.2, 0.5, 1.1, 0.9, 1.8, 0.3};
    struct Case {
        unsigned channels;
        uint32_t frames;
        int32_t solo;
    };
    // Blocks shorter than the eight splits, odd lengths, odd channel counts (a channel alone) and more
    // channels than the stages process.
    const Case cases[] = {{2, 256, -1}, {2, 1, -1}, {2, 5, -1}, {2, 7, -1}, {2, 8, -1}, {2, 101, -1},
                          {1, 64, -1},  {3, 37, -1}, {8, 128, -1}, {10, 16, -1}, {2, 256, 0}, {2, 19, 4},
                          {3, 64, 8},   {2, 64, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE("channels " + std::to_string(c.channels) + ", frames " + std::to_string(c.frames) +
                     ", solo " + std::to_string(c.solo));
        NineBandRun runs[2] = {nineBandStart(), nineBandStart()};
        const auto programme = test::pinkNoise(0.8, std::size_t(c.frames) * 12, c.channels, 11);
        for (std::size_t at = 0; at < programme.size(); at += std::size_t(c.frames) * c.channels) {
            std::vector<float> out[2];
            for (int path = 0; path < 2; ++path) {
                out[path].assign(programme.begin() + at, programme.begin() + at + std::size_t(c.frames) * c.channels);
                runNineBands(runs[path].splits, kGains, c.solo, runs[path].energy.data(),
                             StageBlock{out[path].data(), c.frames, c.channels, false},
                             path == 0 ? NineBandPath::Fastest : NineBandPath::Sse2);
            }
            ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0)
                << "block at sample " << at;
            ASSERT_EQ(runs[0].energy, runs[1].energy) << "block at sample " << at;
            ASSERT_TRUE(sameMemories(runs[0], runs[1])) << "block at sample " << at;
        }
        EXPECT_GT(runs[0].energy[c.solo < 0 ? 4 : std::min(c.solo, kNineBands - 1)], 0.0);   // sound went through
    }
}

TEST(NineBandSplitPaths, NonFiniteSampleResetsTheMemoriesOnBothPaths) {
    platform::ScopedFlushToZero ftz;
    const double gains[kNineBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    NineBandRun runs[2] = {nineBandStart(), nineBandStart()};
    auto programme = test::pinkNoise(0.5, 64 * 3, 2, 3);
    programme[2 * 70 + 1] = std::numeric_limits<float>::quiet_NaN();   // second block, second channel
    for (std::size_t at = 0; at < programme.size(); at += 128) {
        std::vector<float> out[2];
        for (int path = 0; path < 2; ++path) {
            out[path].assign(programme.begin() + at, programme.begin() + at + 128);
            runNineBands(runs[path].splits, gains, -1, runs[path].energy.data(), StageBlock{out[path].data(), 64, 2, false},
                         path == 0 ? NineBandPath::Fastest : NineBandPath::Sse2);
        }
        for (std::size_t i = 0; i < out[0].size(); ++i) {
            ASSERT_EQ(std::isnan(out[0][i]), std::isnan(out[1][i])) << "sample " << at + i;
            if (!std::isnan(out[0][i])) {
                ASSERT_EQ(out[0][i], out[1][i]) << "sample " << at + i;
            }
        }
        ASSERT_TRUE(sameMemories(runs[0], runs[1])) << "block at sample " << at;
    }
    // The block after the bad sample is finite again on both.
    for (const NineBandRun& run : runs) {
        for (const Biquad& split : run.splits) EXPECT_TRUE(std::isfinite(split.z1[1]));
    }
}

} // namespace

} // namespace nine_band_split_test
} // namespace
