// The stream outputs' rate converter: set-up, block sizes, what comes out of a converted tone, block
// joins, failures and allocation.
#include "streaming/Resampler.h"

#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <samplerate.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {
namespace resampler_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The channel count of the last converter created through recordingFactory.
int lastConverterChannels = 0;

// Records the channel count it is asked for in lastConverterChannels, then builds a real
// libsamplerate converter with src_new. Tests reset the global to 0 first, so a 0 afterwards
// proves no converter was created and any other value shows the channel count the Resampler passed
// on.
SRC_STATE* recordingFactory(int converterType, int channels, int* error) {
    lastConverterChannels = channels;
    return src_new(converterType, channels, error);
}

// Makes every set-up fail. It writes an error code and returns no converter, so the Resampler must
// report the failure and refuse later blocks.
SRC_STATE* failingFactory(int, int, int* error) {
    *error = 1; // the library's code for a failed allocation
    return nullptr;
}

// Frequency of the tone on one channel from its rising zero crossings (linearly interpolated) from
// frame `first` on.
double measuredFrequency(const std::vector<float>& signal, unsigned channels, unsigned channel, double rate,
                         std::size_t first) {
    // Integer division drops any trailing partial frame, so a sample count that is not a whole
    // number of frames never reads past the vector.
    const std::size_t frames = signal.size() / channels;
    std::optional<double> firstCrossing;
    double lastCrossing = 0.0;
    std::size_t crossings = 0;
    // The scan starts one past `first` because each step compares frame i-1 with frame i, so
    // frames before `first` are never read.
    for (std::size_t i = first + 1; i < frames; ++i) {
        const double before = signal[(i - 1) * channels + channel];
        const double after = signal[i * channels + channel];
        if (before < 0.0 && after >= 0.0) {
            // The crossing lands between the two frames in proportion to how far below zero the
            // first one was. For before = -0.2 and after = 0.6, 0.2 / 0.8 = 0.25, so the crossing
            // sits a quarter of a frame after frame i-1.
            const double at = static_cast<double>(i - 1) + before / (before - after);
            if (!firstCrossing) firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
    }
    // At least two crossings are needed to span a whole period; with fewer, 0 Hz comes back, which
    // fails any pitch check instead of dividing by zero.
    if (crossings < 2) return 0.0;
    // Counts periods rather than crossings. For example, 11 crossings spread over 480 frames at
    // 48000 Hz give 10 * 48000 / 480 = 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / (lastCrossing - *firstCrossing);
}

// The whole signal fed in blocks of `blockFrames`, the outputs joined.
std::vector<float> convertInBlocks(Resampler& resampler, const std::vector<float>& input, unsigned channels,
                                   std::size_t blockFrames) {
    std::vector<float> output;
    const std::size_t frames = input.size() / channels;
    for (std::size_t at = 0; at < frames; at += blockFrames) {
        std::size_t outFrames = 0;
        // The last block may be shorter: 1000 frames in 256-frame blocks end with min(256, 1000 -
        // 768) = 232 frames.
        const float* out = resampler.process(input.data() + at * channels, std::min(blockFrames, frames - at), outFrames);
        // A refused block is recorded as a failure but the loop goes on, so the remaining blocks
        // are still joined and the later checks still run.
        if (out == nullptr) ADD_FAILURE() << "block at frame " << at << " was not converted";
        if (out != nullptr) output.insert(output.end(), out, out + outFrames * channels);
    }
    return output;
}

TEST(ResamplerTest, EqualRatesPassBlocksThroughWithoutAConverter) {
    lastConverterChannels = 0;
    Resampler resampler(&recordingFactory);
    ASSERT_TRUE(resampler.configure(48000, 48000, 2));
    EXPECT_TRUE(resampler.passthrough());
    EXPECT_FALSE(resampler.hasConverter());
    EXPECT_EQ(lastConverterChannels, 0) << "no converter may be created";
    EXPECT_EQ(resampler.ratio(), 1.0);

    const std::vector<float> block(512, 0.25f);
    std::size_t outFrames = 0;
    // In passthrough the input pointer itself comes back with the same frame count, so no copy or
    // output buffer is involved.
    EXPECT_EQ(resampler.process(block.data(), 256, outFrames), block.data());
    EXPECT_EQ(outFrames, 256u);
}

TEST(ResamplerTest, SetUpNormalisesRatesAndChannels) {
    struct Case {
        std::int32_t inRate, outRate, channels;
        std::int32_t wantIn, wantOut, wantChannels;
        bool converts;
    };
    // Each row gives the requested rates and channels, then the values expected after normalising.
    // A rate of zero or below becomes 48000, more than two channels become 2, and zero or fewer
    // become 1. The last row normalises both rates to 48000, so it must pass through without a
    // converter.
    const Case cases[] = {
        {0, 44100, 2, 48000, 44100, 2, true},
        {48000, 24000, 6, 48000, 24000, 2, true},
        {48000, 24000, 0, 48000, 24000, 1, true},
        {48000, 24000, -3, 48000, 24000, 1, true},
        {44100, -1, 1, 44100, 48000, 1, true},
        {-5, 0, 2, 48000, 48000, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << ", " << c.channels << " channels");
        lastConverterChannels = 0;
        Resampler resampler(&recordingFactory);
        ASSERT_TRUE(resampler.configure(c.inRate, c.outRate, c.channels));
        EXPECT_EQ(resampler.inRate(), c.wantIn);
        EXPECT_EQ(resampler.outRate(), c.wantOut);
        EXPECT_EQ(resampler.channels(), c.wantChannels);
        // The ratio is checked against the normalised rates, not the requested ones, so a rate
        // replaced by 48000 shows up here too.
        EXPECT_DOUBLE_EQ(resampler.ratio(), static_cast<double>(c.wantOut) / c.wantIn);
        EXPECT_EQ(resampler.passthrough(), !c.converts);
        EXPECT_EQ(resampler.hasConverter(), c.converts);
        // The factory must see the normalised channel count, for example 2 for the request of 6,
        // and must not be called at all in passthrough.
        EXPECT_EQ(lastConverterChannels, c.converts ? c.wantChannels : 0);
        EXPECT_EQ(resampler.lastError(), "");
    }
    // Built without a factory, so the library's own converter is used. An input rate of 0 reads as
    // 48000, giving 44100 / 48000 = 0.91875.
    Resampler resampler;
    ASSERT_TRUE(resampler.configure(0, 44100, 2));
    EXPECT_DOUBLE_EQ(resampler.ratio(), 0.91875);
}

TEST(ResamplerTest, ReconfiguringToEqualRatesReleasesTheConverter) {
    Resampler resampler;
    ASSERT_TRUE(resampler.configure(48000, 44100, 2));
    ASSERT_TRUE(resampler.hasConverter());
    ASSERT_TRUE(resampler.configure(44100, 44100, 2));
    EXPECT_FALSE(resampler.hasConverter());
    EXPECT_TRUE(resampler.passthrough());
}

// The first block of a fresh converter gives fewer frames (its look-ahead fills first); from then on
// every block gives its share of the ratio.
TEST(ResamplerTest, BlocksAreSizedForTheRatioPlusSpare) {
    Resampler resampler;
    ASSERT_TRUE(resampler.configure(48000, 44100, 2));
    const auto input = sine(997.0, 0.5, 48000.0, 256 * 20);
    std::size_t outFrames = 0;
    ASSERT_NE(resampler.process(input.data(), 256, outFrames), nullptr);
    // 256 frames times 44100 / 48000 is 235.2, which gives 235 frames; adding 16 spare frames
    // makes 251.
    EXPECT_EQ(resampler.outputCapacityFrames(), 251u) << "235 frames and 16 to spare";
    // A fresh converter holds back its first frames, so the first block gives about 215 frames
    // rather than 235, within 10 either way.
    EXPECT_NEAR(static_cast<double>(outFrames), 215.0, 10.0) << "first block";
    for (std::size_t block = 1; block < 20; ++block) {
        // Each block starts 256 frames further on; the factor 2 is the channel count in
        // interleaved samples.
        ASSERT_NE(resampler.process(input.data() + block * 256 * 2, 256, outFrames), nullptr);
        EXPECT_NEAR(static_cast<double>(outFrames), 235.0, 1.0) << "block " << block;
        EXPECT_EQ(resampler.outputCapacityFrames(), 251u);
    }
}

TEST(ResamplerTest, NothingToConvertGivesNullInEveryMode) {
    Resampler passing;
    ASSERT_TRUE(passing.configure(48000, 48000, 2));
    Resampler converting;
    ASSERT_TRUE(converting.configure(48000, 32000, 2));
    Resampler failed(&failingFactory);
    ASSERT_FALSE(failed.configure(48000, 32000, 2));

    // The block holds 512 samples, which is 256 stereo frames, enough for the null-input case's
    // frame count.
    const std::vector<float> block(512, 0.1f);
    struct Case {
        const char* what;
        const float* input;
        std::size_t frames;
    };
    // Each case is run against all three resamplers, so a null input or zero frames gives null
    // whether the resampler passes through, converts or failed to set up.
    const Case cases[] = {{"null input", nullptr, 256}, {"no frames", block.data(), 0}, {"null and none", nullptr, 0}};
    for (Resampler* resampler : {&passing, &converting, &failed}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (resampler == &passing      ? " in passthrough"
                                                           : resampler == &converting ? " converting"
                                                                                      : " after a failed set-up"));
            // Starting from 99 shows that process writes 0 frames out rather than leaving the
            // count untouched.
            std::size_t outFrames = 99;
            EXPECT_EQ(resampler->process(c.input, c.frames, outFrames), nullptr);
            EXPECT_EQ(outFrames, 0u);
        }
    }
}

TEST(ResamplerTest, FailedSetUpReportsTheLibraryTextAndConvertsNothing) {
    Resampler resampler(&failingFactory);
    EXPECT_FALSE(resampler.configure(48000, 44100, 2));
    // The error text is the library's own wording for the code the factory set, not one made up by
    // the Resampler.
    EXPECT_EQ(resampler.lastError(), src_strerror(1));
    EXPECT_EQ(resampler.lastError(), "Malloc failed.");
    EXPECT_FALSE(resampler.hasConverter());

    const auto input = sine(997.0, 0.5, 48000.0, 256);
    std::size_t outFrames = 99;
    // After a failed set-up there is no converter, so even a valid block gives null and zero
    // frames.
    EXPECT_EQ(resampler.process(input.data(), 256, outFrames), nullptr);
    EXPECT_EQ(outFrames, 0u);

    // A later set-up that succeeds clears the text.
    EXPECT_TRUE(resampler.configure(48000, 48000, 2));
    EXPECT_EQ(resampler.lastError(), "");
}

// Blocks the converter cannot take fail at once rather than sizing an output for them: a ratio beyond
// the library's range, and a block whose frame count does not fit the library's counter.
TEST(ResamplerTest, UnconvertibleBlocksAreRefusedBeforeTheOutputIsSized) {
    const std::vector<float> block(512, 0.1f);
    std::size_t outFrames = 99;

    Resampler tooFar;
    // A ratio of 300 is accepted by configure, but process must refuse the block.
    ASSERT_TRUE(tooFar.configure(8000, 8000 * 300, 2));
    EXPECT_EQ(tooFar.process(block.data(), 256, outFrames), nullptr);
    EXPECT_EQ(outFrames, 0u);
    // A capacity of 0 shows the refusal came before any output buffer was sized for the block.
    EXPECT_EQ(tooFar.outputCapacityFrames(), 0u);

    Resampler resampler;
    ASSERT_TRUE(resampler.configure(48000, 44100, 2));
    outFrames = 99;
    // Half the largest size_t still fits in size_t when doubled for two channels, but the frame
    // count is too large for the library's counter, so the block must be refused before its output
    // is sized.
    EXPECT_EQ(resampler.process(block.data(), std::numeric_limits<std::size_t>::max() / 2, outFrames), nullptr);
    EXPECT_EQ(outFrames, 0u);
    EXPECT_EQ(resampler.outputCapacityFrames(), 0u);
}

// A 997 Hz tone at -6 dBFS converted block by block: the tone keeps its pitch and level, the blocks
// join without a lost or repeated frame (the block-wise output is exactly that of one call over the
// whole signal), and the total is the input times the ratio.
TEST(ResamplerTest, ConvertedToneKeepsPitchLevelAndContinuity) {
    constexpr double kInRate = 48000.0;
    constexpr double kFrequency = 997.0;
    // 10 raised to -6/20 is about 0.501, the linear amplitude of a -6 dBFS tone.
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    // Two seconds of audio at 48000 Hz.
    constexpr std::size_t kFrames = 48000 * 2;
    const auto input = sine(kFrequency, amplitude, kInRate, kFrames);

    for (const std::int32_t outRate : {44100, 32000, 24000}) {
        SCOPED_TRACE(testing::Message() << "48000 -> " << outRate);
        Resampler blockwise;
        ASSERT_TRUE(blockwise.configure(48000, outRate, 2));
        const std::vector<float> output = convertInBlocks(blockwise, input, 2, 256);

        const double ratio = outRate / kInRate;
        const double outFrames = static_cast<double>(output.size() / 2);
        // The expected totals are 96000 times the ratio: 88200 frames at 44100 Hz, 64000 at 32000
        // Hz and 48000 at 24000 Hz, each within 32 frames.
        EXPECT_NEAR(outFrames, static_cast<double>(kFrames) * ratio, 32.0);

        const std::size_t settled = 1024; // past the converter's start
        for (unsigned channel = 0; channel < 2; ++channel) {
            // The pitch is measured at the output rate, so a resampler that kept the frames but
            // mislabelled the rate would be off by the ratio and fail the 0.05 Hz tolerance.
            EXPECT_NEAR(measuredFrequency(output, 2, channel, outRate, settled), kFrequency, 0.05) << "channel " << channel;
            EXPECT_NEAR(toDb(toneAmplitude(output, 2, channel, kFrequency, outRate, settled)), -6.0, 0.1)
                << "channel " << channel;
        }

        Resampler whole;
        ASSERT_TRUE(whole.configure(48000, outRate, 2));
        std::size_t wholeFrames = 0;
        const float* wholeOut = whole.process(input.data(), kFrames, wholeFrames);
        ASSERT_NE(wholeOut, nullptr);
        // Equal totals come first, so the sample-by-sample loop below cannot read past the end of
        // the single conversion's output.
        ASSERT_EQ(wholeFrames * 2, output.size());
        std::size_t differing = 0;
        // Exact float equality: a frame lost, repeated or filtered differently at a block join
        // shows up as at least one differing sample.
        for (std::size_t i = 0; i < output.size(); ++i)
            if (output[i] != wholeOut[i]) ++differing;
        EXPECT_EQ(differing, 0u) << "samples differ from one conversion of the whole signal";
    }
}

// Mono converts as well: the channel count reaches the converter, not only the output's size.
TEST(ResamplerTest, MonoToneKeepsPitchAndLength) {
    // One second of 48000 Hz mono, so 32000 output frames are expected at 32000 Hz.
    const auto input = sine(997.0, 0.5, 48000.0, 48000, 1);
    Resampler resampler;
    ASSERT_TRUE(resampler.configure(48000, 32000, 1));
    const std::vector<float> output = convertInBlocks(resampler, input, 1, 256);
    EXPECT_NEAR(static_cast<double>(output.size()), 32000.0, 32.0);
    // Reading the mono output as one interleaved channel only gives 997 Hz if the converter really
    // was built for one channel.
    EXPECT_NEAR(measuredFrequency(output, 1, 0, 32000.0, 1024), 997.0, 0.05);
}

TEST(ResamplerTest, ProcessAllocatesNothingOnceItsOutputHasGrown) {
    const auto input = sine(997.0, 0.5, 48000.0, 256 * 40);
    Resampler resampler;
    ASSERT_TRUE(resampler.configure(48000, 44100, 2));
    std::size_t outFrames = 0;
    // This first block is converted before the counter exists, so the output's first growth is not
    // counted.
    ASSERT_NE(resampler.process(input.data(), 256, outFrames), nullptr);

    AllocationCounter counter;
    for (std::size_t block = 1; block < 40; ++block) {
        // Shorter blocks too: the output keeps its room.
        const std::size_t frames = block % 3 == 0 ? 128 : 256;
        // Block offsets step by 256 frames even when only 128 are converted; the test only checks
        // that process allocates nothing and succeeds.
        ASSERT_NE(resampler.process(input.data() + block * 256 * 2, frames, outFrames), nullptr);
    }
    EXPECT_EQ(counter.count(), 0u);

    Resampler passing;
    ASSERT_TRUE(passing.configure(48000, 48000, 2));
    AllocationCounter passCounter;
    // A passthrough hands back the input pointer, so even its first block allocates nothing.
    ASSERT_NE(passing.process(input.data(), 256, outFrames), nullptr);
    EXPECT_EQ(passCounter.count(), 0u);
}

} // namespace

} // namespace resampler_test
} // namespace
