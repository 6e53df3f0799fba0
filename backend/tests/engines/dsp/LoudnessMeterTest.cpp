// The engine's loudness meter against libebur128 in its histogram mode (momentary, short-term and
// integrated, the meter the engine used before and an independent reading of the standard): both are fed
// the same programme in the same blocks and read every 512 frames or so (at window ends that fall
// anywhere in a 100 ms sum), over the rates, channel counts and
// block sizes the engine meets, through level steps that the gates must tell apart.
#include "engines/dsp/LoudnessMeter.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <ebur128.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace loudness_meter_test {
using namespace vantorel;

namespace {

struct Reference {
    ebur128_state* st;
    Reference(unsigned channels, unsigned long rate)
        : st(ebur128_init(channels, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM)) {}
    ~Reference() {
        if (st != nullptr) ebur128_destroy(&st);
    }
    double read(int (*query)(ebur128_state*, double*)) const {
        double value = std::nan("");
        EXPECT_EQ(query(st, &value), EBUR128_SUCCESS);
        return value;
    }
};

// Equal when both are minus infinity (nothing measured), else within the tolerance. Far below the
// absolute gate and the readouts' floor of -100 (a filter's tail ringing down after the programme stopped)
// both need only be that low: the meter keeps each frame's energy as a float, finely enough for any
// loudness a meter shows, not for -300 LUFS.
void expectSameLoudness(double ours, double theirs, double tolerance, const char* what) {
    constexpr double kInaudible = -150.0;
    if (theirs < kInaudible) {
        EXPECT_LT(ours, kInaudible) << what << ": libebur128 " << theirs;
        return;
    }
    EXPECT_NEAR(ours, theirs, tolerance) << what;
}

// Programme whose level steps through what the gates tell apart: loud pink noise, a stretch 20 dB down
// (below the relative gate of the loud part), silence (below the absolute gate), a tone, and loud again.
std::vector<float> steppedProgramme(double rate, unsigned channels, std::size_t frames) {
    std::vector<float> signal = test::pinkNoise(0.8, frames, channels, 11);
    const auto tone = test::sine(997.0, 0.3, rate, frames, channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        for (unsigned c = 0; c < channels; ++c) {
            float& x = signal[f * channels + c];
            // Each channel its own level, so the channel weights show.
            x *= static_cast<float>(1.0 - 0.1 * c);
            if (t >= 1.5 && t < 2.7) x *= 0.1f;
            else if (t >= 2.7 && t < 3.3) x = 0.0f;
            else if (t >= 3.3 && t < 4.1) x = tone[f * channels + c];
        }
    }
    return signal;
}

} // namespace

TEST(LoudnessMeter, ReadsWhatLibebur128ReadsAsTheBlocksCome) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        unsigned rate;
        unsigned channels;
        uint32_t blockFrames;
    };
    // Stereo at the usual block sizes and odd ones (a block crossing 100 ms boundaries, single frames, a
    // block longer than 100 ms); mono; the channel maps of four, five, six (an unmeasured LFE) and eight
    // channels (two unmeasured); the other rates, 44.1 kHz with its 4410-frame 100 ms.
    const Case cases[] = {{48000, 2, 256}, {48000, 2, 64},  {48000, 2, 333},  {48000, 2, 1},   {48000, 2, 16384},
                          {48000, 1, 256}, {48000, 4, 256}, {48000, 5, 480},  {48000, 6, 256}, {48000, 8, 1024},
                          {44100, 2, 256}, {44100, 3, 441}, {32000, 2, 256},  {96000, 2, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, blocks of " +
                     std::to_string(c.blockFrames));
        const std::size_t frames = static_cast<std::size_t>(5.0 * c.rate);
        const auto programme = steppedProgramme(c.rate, c.channels, frames);
        LoudnessMeter ours(c.channels, c.rate);
        Reference theirs(c.channels, c.rate);
        ASSERT_NE(theirs.st, nullptr);
        EXPECT_EQ(ours.channels(), c.channels);
        EXPECT_EQ(ours.sampleRate(), c.rate);

        // Read after the block that ends the next 512 frames or more: the reference's short-term query
        // sums 3 s of samples.
        const std::size_t readEvery = std::max<std::size_t>(1, 512 / c.blockFrames);
        std::size_t blocks = 0;
        for (std::size_t at = 0; at < frames; at += c.blockFrames, ++blocks) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(c.blockFrames, frames - at));
            ours.addFrames(programme.data() + at * c.channels, n);
            ASSERT_EQ(ebur128_add_frames_float(theirs.st, programme.data() + at * c.channels, n), EBUR128_SUCCESS);
            if (blocks % readEvery != 0) continue;
            expectSameLoudness(ours.momentaryLoudness(), theirs.read(ebur128_loudness_momentary), 1e-6, "momentary");
            expectSameLoudness(ours.shortTermLoudness(), theirs.read(ebur128_loudness_shortterm), 1e-6, "short-term");
            // Each 400 ms block falls in the same 0.1 LU bin, unless its energy lies within a rounding
            // error of a bin's edge.
            expectSameLoudness(ours.integratedLoudness(), theirs.read(ebur128_loudness_global), 1e-3, "integrated");
            if (::testing::Test::HasFailure()) return;
        }
        // The programme's loud stretches are well measured, and the quiet one below the relative gate.
        EXPECT_GT(ours.integratedLoudness(), -40.0);
    }
}

TEST(LoudnessMeter, MeasuresNothingBeforeTheFirstFrameAndCountsTheTimeBeforeItAsSilence) {
    LoudnessMeter meter(2, 48000);
    EXPECT_TRUE(std::isinf(meter.momentaryLoudness()) && meter.momentaryLoudness() < 0);
    EXPECT_TRUE(std::isinf(meter.shortTermLoudness()) && meter.shortTermLoudness() < 0);
    EXPECT_TRUE(std::isinf(meter.integratedLoudness()) && meter.integratedLoudness() < 0);

    // 100 ms of a tone: the 400 ms window holds a quarter of it, the 3 s window a thirtieth, and no
    // 400 ms block has ended yet.
    const auto tone = test::sine(997.0, 0.5, 48000.0, 4800);
    meter.addFrames(tone.data(), 4800);
    // Two channels of mean square 0.125; at 997 Hz the K-weighting's gain is what the -0.691 dB takes off.
    const double full = 10.0 * std::log10(2 * 0.125);
    EXPECT_NEAR(meter.momentaryLoudness(), full + 10.0 * std::log10(0.25), 0.1);
    EXPECT_NEAR(meter.shortTermLoudness(), full + 10.0 * std::log10(1.0 / 30.0), 0.1);
    EXPECT_TRUE(std::isinf(meter.integratedLoudness()));
}

TEST(LoudnessMeter, RefusesWhatLibebur128Refuses) {
    for (const auto& [channels, rate] : {std::pair<uint32_t, uint32_t>{0, 48000}, {65, 48000}, {2, 15}, {2, 2'822'401}}) {
        SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz");
        EXPECT_EQ(LoudnessMeter::create(channels, rate), nullptr);
        EXPECT_THROW(LoudnessMeter(channels, rate), std::invalid_argument);
    }
    EXPECT_NE(LoudnessMeter::create(8, 192000), nullptr);
}

} // namespace loudness_meter_test
} // namespace
