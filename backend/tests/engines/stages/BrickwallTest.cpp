// The look-ahead limiter: its delay, its transparency below the ceiling, the true-peak interpolator and
// the ceiling as independent meters read it (libebur128 and ffmpeg's ebur128 filter).
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Brickwall.h"

#include "platform/threads/FloatMode.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <ebur128.h>
#include "support/ChainRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

namespace {
namespace brickwall_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;

struct Limiter {
    double rate = 48000.0;
    uint32_t channels = 2;
    double ceilingDb = -1.0;
    double attackMs = 0.5;
    double releaseMs = 80.0;
    double lookaheadMs = 1.5;
    bool oversample = true;
    bool softclip = false;   // the soft clipper in front, at its defaults
};

std::unique_ptr<VantorelEngine> limiterEngine(const Limiter& l) {
    EngineConfig config;
    config.sampleRate = static_cast<uint32_t>(l.rate);
    config.channels = l.channels;
    config.brickwall.enabled = true;
    config.brickwall.ceiling_db = l.ceilingDb;
    config.brickwall.attack_ms = l.attackMs;
    config.brickwall.release_ms = l.releaseMs;
    config.brickwall.lookahead_ms = l.lookaheadMs;
    config.brickwall.oversample = l.oversample;
    config.softclip.enabled = l.softclip;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// Runs the signal through the chain in whole blocks (the tail is padded with silence).
std::vector<float> render(VantorelEngine& engine, const std::vector<float>& input, bool dryRun = false) {
    return renderChain(engine, input, kFrames, dryRun);
}

// The signal from fromFrame up to toFrame, faded in and out over 10 ms: a meter's interpolator would ring
// on the step of a cut that starts or ends mid-waveform and report a peak the signal does not have.
std::vector<float> tail(const std::vector<float>& signal, unsigned channels, std::size_t fromFrame,
                        std::size_t toFrame = SIZE_MAX) {
    const std::size_t end = std::min(signal.size(), toFrame == SIZE_MAX ? signal.size() : toFrame * channels);
    std::vector<float> cut(signal.begin() + std::min(end, fromFrame * channels), signal.begin() + end);
    const std::size_t fade = 480;
    const std::size_t frames = cut.size() / channels;
    for (std::size_t f = 0; f < fade && 2 * f < frames; ++f) {
        const auto w = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * double(f) / fade));
        for (unsigned c = 0; c < channels; ++c) {
            cut[f * channels + c] *= w;
            cut[(frames - 1 - f) * channels + c] *= w;
        }
    }
    return cut;
}

double libebur128TruePeakDb(const std::vector<float>& signal, unsigned channels, double rate) {
    ebur128_state* st = ebur128_init(channels, static_cast<unsigned long>(rate), EBUR128_MODE_TRUE_PEAK);
    EXPECT_NE(st, nullptr);
    ebur128_add_frames_float(st, signal.data(), signal.size() / channels);
    double largest = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        double value = 0.0;
        ebur128_true_peak(st, c, &value);
        largest = std::max(largest, value);
    }
    ebur128_destroy(&st);
    return toDb(largest);
}

// True peak of the signal as ffmpeg's ebur128 filter (peak=true) reports it in its summary.
double ffmpegTruePeakDb(const std::vector<float>& signal, unsigned channels, double rate) {
    TemporaryFolder folder;
    const std::string file = folder.file("limited.f32");
    writeRawFloat(file, signal);
    const PeerResult result =
        runPeer("ffmpeg", {"-nostats", "-hide_banner", "-f", "f32le", "-ar", std::to_string(int(rate)), "-ac",
                           std::to_string(channels), "-i", file, "-af", "ebur128=peak=true", "-f", "null", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::smatch match;
    const std::regex peakLine(R"(True peak:\s*\n\s*Peak:\s*(-?[0-9.]+|-inf) dBFS)");
    if (!std::regex_search(result.output, match, peakLine)) {
        ADD_FAILURE() << "no true peak in ffmpeg's summary:\n" << result.output;
        return 0.0;
    }
    return match[1] == "-inf" ? -300.0 : std::stod(match[1]);
}

// Both meters' readings of the output in dBTP.
struct TruePeaks {
    double libebur128;
    double ffmpeg;
};

TruePeaks measure(const std::vector<float>& signal, unsigned channels, double rate) {
    return {libebur128TruePeakDb(signal, channels, rate), ffmpegTruePeakDb(signal, channels, rate)};
}

class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

} // namespace

// --- Delay and transparency --------------------------------------------------------------------------------

TEST(Brickwall, LookaheadSamplesFollowTheRateAndAreHeldWithinTheRing) {
    struct Case {
        double rate, ms;
        int32_t samples;
    };
    for (const Case c : {Case{48000, 1.5, 72}, Case{44100, 1.5, 66}, Case{48000, 0.1, 8}, Case{48000, 20.0, 960},
                         Case{44100, 20.0, 882}, Case{192000, 20.0, 3840}, Case{384000, 20.0, 4064}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.ms << " ms");
        EXPECT_EQ(brickwallLookaheadSamples(c.rate, c.ms, BrickwallState::kRingLength), c.samples);
    }
    EXPECT_EQ(brickwallLookaheadSamples(48000, std::nan(""), BrickwallState::kRingLength), 8);
}

TEST(Brickwall, BelowTheCeilingTheOutputIsTheInputDelayedBitForBit) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double rate, lookaheadMs;
        std::size_t delay;
        bool oversample;
    };
    for (const Case c : {Case{48000, 1.5, 84, true}, Case{44100, 1.5, 78, true}, Case{48000, 20.0, 972, true},
                         Case{48000, 1.5, 84, false}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.lookaheadMs << " ms");
        auto engine = limiterEngine({.rate = c.rate, .lookaheadMs = c.lookaheadMs, .oversample = c.oversample});
        const auto input = pinkNoise(0.5, kFrames * 20, 2, 7);
        const auto output = render(*engine, input);
        EXPECT_EQ(engine->state->brickwall.gain, 1.0);
        for (std::size_t i = 0; i < c.delay * 2; ++i) ASSERT_EQ(output[i], 0.0f) << "sample " << i;
        for (std::size_t i = c.delay * 2; i < output.size(); ++i)
            ASSERT_EQ(output[i], input[i - c.delay * 2]) << "sample " << i;
    }
}

TEST(Brickwall, ALookaheadChangeWhileRunningMovesTheDelayFromTheNextBlock) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    const auto input = pinkNoise(0.5, kFrames * 12, 2, 3);
    const std::size_t block = kFrames * 2;
    std::vector<float> output(input.size());
    for (std::size_t b = 0; b < 12; ++b) {
        if (b == 6) {
            engine->config.brickwall.lookahead_ms = 10.0;
            applyBrickwallLookahead(bw, engine->config.brickwall, 48000.0);
            EXPECT_EQ(bw.lookaheadSamples, 480);
            EXPECT_EQ(bw.writeIndex, int32_t(6 * kFrames));   // rings and position stay
        }
        processChain(*engine, output.data() + b * block, input.data() + b * block, kFrames, false);
    }
    for (std::size_t i = 84 * 2; i < 6 * block; ++i) ASSERT_EQ(output[i], input[i - 84 * 2]) << i;
    for (std::size_t i = 6 * block; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - 492 * 2]) << i;
}

TEST(Brickwall, WhileOffTheBlockPassesUndelayedAndSwitchingOnPlaysTheProgrammeItTookInWhileOff) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    const auto first = pinkNoise(0.5, kFrames * 4, 2, 11);
    render(*engine, first);
    const int32_t index = bw.writeIndex;

    // Off: the first block fades the stage out, the next passes untouched; both go on into the delay line.
    bw.enabledMirror = 0;
    const auto second = pinkNoise(0.5, kFrames * 2, 2, 12);
    const auto off = render(*engine, second);
    EXPECT_TRUE(std::equal(off.begin() + kFrames * 2, off.end(), second.begin() + kFrames * 2));
    EXPECT_EQ(bw.writeIndex, (index + 2 * static_cast<int32_t>(kFrames)) & (bw.ringLength - 1));

    // Back on: the stage's output starts with the last 84 frames of the programme it took in while off (none
    // of what it held before), faded in from the input over the block; the next block goes on from it.
    bw.enabledMirror = 1;
    const auto third = pinkNoise(0.5, kFrames, 2, 13);
    const auto out = render(*engine, third);
    const float step = 1.0f / static_cast<float>(kFrames);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float w = 0.5f - 0.5f * std::cos(static_cast<float>(i / 2) * step * 3.1415927f);
        const float stage = i < 84 * 2 ? second[second.size() - 84 * 2 + i] : third[i - 84 * 2];
        ASSERT_NEAR(out[i], third[i] + w * (stage - third[i]), 1e-6f) << i;
    }
    const auto fourth = pinkNoise(0.5, kFrames, 2, 14);
    const auto next = render(*engine, fourth);
    for (std::size_t i = 0; i < 84 * 2; ++i) ASSERT_EQ(next[i], third[third.size() - 84 * 2 + i]) << i;
    for (std::size_t i = 84 * 2; i < next.size(); ++i) ASSERT_EQ(next[i], fourth[i - 84 * 2]) << i;
}

// The limiter written out plainly, step by step, with a full search of the look-ahead window every frame.
struct PlainLimiter {
    int32_t L = BrickwallState::kRingLength, D = 72, w = 0;
    double gain = 1.0, ceiling = 0.0, attack = 0.0, release = 0.0;
    bool oversample = true;
    std::vector<std::vector<float>> samples, peaks;

    PlainLimiter(unsigned channels, const BrickwallState& designed)
        : D(designed.lookaheadSamples), ceiling(designed.ceilingFactor), attack(designed.attack),
          release(designed.release), oversample(designed.oversampleMirror != 0),
          samples(channels, std::vector<float>(L, 0.0f)), peaks(channels, std::vector<float>(L, 0.0f)) {}

    int32_t at(int32_t i) const { return ((i % L) + L) % L; }

    void process(float* block, uint32_t frames, unsigned channels) {
        const TruePeakTable& table = truePeakTable();
        for (uint32_t f = 0; f < frames; ++f) {
            for (unsigned c = 0; c < channels; ++c) samples[c][w] = block[f * channels + c];
            const int32_t q = at(w - 12);
            for (unsigned c = 0; c < channels; ++c) {
                float h = std::fabs(samples[c][q]);
                if (oversample) {
                    for (int p = 1; p < 4; ++p) {
                        float y = 0.0f;
                        for (int j = 0; j < 24; ++j) y += table[p][j] * samples[c][at(q - 11 + j)];
                        h = std::max(h, std::fabs(y));
                    }
                }
                peaks[c][q] = h;
            }
            const int32_t o = at(w - D - 12);
            float largest = 0.0f;
            for (int32_t k = 0; k <= D; ++k)
                for (unsigned c = 0; c < channels; ++c) largest = std::max(largest, peaks[c][at(o + k)]);
            double target = largest > ceiling ? ceiling / std::max<double>(largest, 1e-9) : 1.0;
            target = std::min(target, 1.0);
            const double k = target >= gain ? release : attack;
            gain = target - target * k + k * gain;
            // A frame still beyond the ceiling is brought to it, every channel by the same factor, and held
            // within the largest float not above the ceiling.
            float held = static_cast<float>(ceiling);
            if (double(held) > ceiling) held = std::nextafter(held, 0.0f);
            float largestOut = 0.0f;
            for (unsigned c = 0; c < channels; ++c) {
                block[f * channels + c] = static_cast<float>(static_cast<double>(samples[c][o]) * gain);
                largestOut = std::max(largestOut, std::fabs(block[f * channels + c]));
            }
            if (largestOut > held) {
                const double hold = double(held) / double(largestOut);
                for (unsigned c = 0; c < channels; ++c)
                    block[f * channels + c] =
                        std::clamp(static_cast<float>(double(block[f * channels + c]) * hold), -held, held);
            }
            w = at(w + 1);
        }
    }
};

TEST(Brickwall, MatchesThePlainAlgorithmBitForBit) {
    platform::ScopedFlushToZero ftz;
    for (const bool oversample : {true, false}) {
        SCOPED_TRACE(oversample);
        for (const double attackMs : {0.05, 0.5, 5.0}) {
            SCOPED_TRACE(attackMs);
            auto engine = limiterEngine({.ceilingDb = -3.0, .attackMs = attackMs, .releaseMs = 20.0,
                                         .oversample = oversample});
            BrickwallState& bw = engine->state->brickwall;
            PlainLimiter plain(2, bw);
            // Noise bursts over a decaying tone: the window's largest value keeps leaving and entering.
            auto input = pinkNoise(1.6, kFrames * 40, 2, 17);
            for (std::size_t f = 0; f < kFrames * 40; ++f) {
                const double env = (f / 3000) % 2 == 0 ? 1.0 : std::exp(-double(f % 3000) / 400.0);
                input[f * 2] = static_cast<float>(input[f * 2] * env);
                input[f * 2 + 1] = static_cast<float>(input[f * 2 + 1] * env);
            }
            std::vector<float> expected = input;
            std::vector<float> actual = input;
            for (std::size_t b = 0; b < 40; ++b) {
                if (b == 20) {   // a longer look-ahead while running, then a shorter one
                    engine->config.brickwall.lookahead_ms = 7.3;
                    applyBrickwallLookahead(bw, engine->config.brickwall, 48000.0);
                    plain.D = bw.lookaheadSamples;
                }
                if (b == 30) {
                    engine->config.brickwall.lookahead_ms = 0.5;
                    applyBrickwallLookahead(bw, engine->config.brickwall, 48000.0);
                    plain.D = bw.lookaheadSamples;
                }
                plain.process(expected.data() + b * kFrames * 2, kFrames, 2);
                brickwallBlock(bw, StageBlock{actual.data() + b * kFrames * 2, kFrames, 2, false});
            }
            for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "sample " << i;
            EXPECT_EQ(bw.gain, plain.gain);
        }
    }
}

// The body takes a block's input into the rings a few frames ahead of the frames it outputs. A look-ahead
// close to the ring's length leaves little room for that: the output then trails the input by nearly a
// whole ring, up to the longest look-ahead the body accepts (the ring less the detector's 12 frames and one).
TEST(Brickwall, ALookaheadNearlyAsLongAsTheRingMatchesThePlainAlgorithmBitForBit) {
    platform::ScopedFlushToZero ftz;
    constexpr int32_t L = BrickwallState::kRingLength;
    for (const int32_t lookahead : {L - 13, L - 14, L - 20, L - 28, L - 32}) {
        SCOPED_TRACE(lookahead);
        auto engine = limiterEngine({.ceilingDb = -3.0, .attackMs = 0.5, .releaseMs = 20.0, .oversample = true});
        BrickwallState& bw = engine->state->brickwall;
        bw.lookaheadSamples = lookahead;
        PlainLimiter plain(2, bw);
        constexpr std::size_t kBlocks = 2 * L / kFrames + 3;
        const auto input = pinkNoise(1.6, kFrames * kBlocks, 2, 23);
        std::vector<float> expected = input;
        std::vector<float> actual = input;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            plain.process(expected.data() + b * kFrames * 2, kFrames, 2);
            brickwallBlock(bw, StageBlock{actual.data() + b * kFrames * 2, kFrames, 2, false});
        }
        for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "sample " << i;
    }
}

// A hand-off renders a block that is then taken back (write index and gain restored) before the real
// render, as the block handler does. Whatever the taken-back render left in the rings and search aids must
// not reach the real output: after it, with any block lengths and look-ahead changes, the stage still
// matches the plain limiter that only ever saw the real blocks.
TEST(Brickwall, RendersTakenBackLeaveNoTraceInTheOutput) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({.ceilingDb = -3.0, .attackMs = 0.5, .releaseMs = 20.0, .oversample = true});
    BrickwallState& bw = engine->state->brickwall;
    PlainLimiter plain(2, bw);
    const auto input = pinkNoise(1.6, kFrames * 60, 2, 29);
    std::vector<float> expected = input;
    std::vector<float> actual = input;
    std::vector<float> takenBack(kFrames * 2);
    const uint32_t lengths[] = {256, 100, 37, 256, 1, 200};
    // The longest leaves the ring room for a whole block on top of the delay: a longer one would output,
    // late in the real render, positions that only the taken-back render has written.
    const int32_t lookaheads[] = {72, 960, 300, 2000, 16, BrickwallState::kRingLength - 12 - kFrames};
    std::size_t at = 0;
    for (int b = 0; at + kFrames * 2 <= input.size(); ++b) {
        const uint32_t frames = lengths[b % 6];
        if (b % 7 == 3) {
            bw.lookaheadSamples = lookaheads[(b / 7) % 6];
            plain.D = bw.lookaheadSamples;
        }
        if (b % 2 == 0) {
            // As long as the real block (the block handler renders the same block twice) and louder than
            // it, so that its peaks would show.
            for (std::size_t i = 0; i < std::size_t(frames) * 2; ++i) takenBack[i] = 3.0f * input[at + i];
            const int32_t writeIndex = bw.writeIndex;
            const double gain = bw.gain;
            brickwallBlock(bw, StageBlock{takenBack.data(), frames, 2, true});
            bw.writeIndex = writeIndex;
            bw.gain = gain;
        }
        plain.process(expected.data() + at, frames, 2);
        brickwallBlock(bw, StageBlock{actual.data() + at, frames, 2, false});
        at += std::size_t(frames) * 2;
    }
    for (std::size_t i = 0; i < at; ++i) ASSERT_EQ(actual[i], expected[i]) << "sample " << i;
}

// --- True-peak interpolator --------------------------------------------------------------------------------

TEST(Brickwall, BesselI0MatchesTheLibraryFunction) {
    for (const double x : {0.0, 0.5, 1.0, 3.0, 8.6}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(besselI0(x), std::cyl_bessel_i(0.0, x), 1e-9 * std::cyl_bessel_i(0.0, x));
    }
}

TEST(Brickwall, TruePeakTableHasUnityGainPhasesMirrorSymmetryAndIsBuiltOnce) {
    const TruePeakTable& table = truePeakTable();
    for (int p = 0; p < kTruePeakPhases; ++p) {
        SCOPED_TRACE(p);
        double sum = 0.0;
        for (const float tap : table[p]) sum += tap;
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // Phase 0 centres on tap 11; phase 2 is symmetric about the half-sample; phases 1 and 3 mirror.
    for (int j = 0; j < kTruePeakTaps; ++j) {
        EXPECT_LE(std::fabs(table[0][j]), table[0][11]) << j;
        EXPECT_FLOAT_EQ(table[2][j], table[2][23 - j]) << j;
        EXPECT_FLOAT_EQ(table[1][j], table[3][23 - j]) << j;
    }
    // The same table every time, built once in this process however many engines start.
    auto engine = limiterEngine({});
    auto another = limiterEngine({.rate = 44100.0});
    ensureTruePeakTable();
    EXPECT_EQ(&truePeakTable(), &table);
    EXPECT_EQ(truePeakTableBuilds(), 1u);

    TruePeakTable fresh;
    designTruePeakFir(fresh);
    EXPECT_EQ(fresh, table);
}

TEST(Brickwall, DetectorFindsTheInterSamplePeakOnlyWhenOversampling) {
    platform::ScopedFlushToZero ftz;
    // fs/4 at 45 degrees: every sample sits at 0.707 of the peak, which lies half-way between samples.
    const auto tone = sine(12000.0, 0.5, 48000.0, kFrames * 8, 2, M_PI / 4.0);
    for (const bool oversample : {true, false}) {
        SCOPED_TRACE(oversample);
        auto engine = limiterEngine({.oversample = oversample});
        render(*engine, tone);
        const float detected = engine->state->brickwall.brickwallPeak;
        EXPECT_NEAR(detected, oversample ? 0.5 : 0.5 * std::sqrt(0.5), 0.01);
    }
}

// --- Gain -----------------------------------------------------------------------------------------------

TEST(Brickwall, OneGainActsOnEveryChannel) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    std::vector<float> input = sine(1000.0, 1.0, 48000.0, kFrames * 20, 2);
    const auto quiet = sine(310.0, 0.1, 48000.0, kFrames * 20, 1);
    for (std::size_t f = 0; f < quiet.size(); ++f) input[f * 2 + 1] = quiet[f];
    const auto output = render(*engine, input);

    const std::size_t delay = 84;
    double smallest = 1.0;
    for (std::size_t f = delay; f < output.size() / 2; ++f) {
        const double inL = input[(f - delay) * 2], inR = input[(f - delay) * 2 + 1];
        if (std::fabs(inL) < 0.05 || std::fabs(inR) < 0.01) continue;
        const double gainL = output[f * 2] / inL, gainR = output[f * 2 + 1] / inR;
        ASSERT_NEAR(gainR, gainL, 1e-5) << "frame " << f;
        smallest = std::min(smallest, gainL);
    }
    EXPECT_LT(smallest, 0.9);
    EXPECT_LT(engine->state->brickwall.brickwallGain, 0.9f);
    EXPECT_NEAR(engine->state->brickwall.brickwallPeak, 1.0f, 0.01f);
}

TEST(Brickwall, DryRunsMergeNoMetersAndASwitchUndoneLeavesTheGain) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    const auto loud = sine(1000.0, 1.0, 48000.0, kFrames * 4, 2);
    render(*engine, loud, true);
    EXPECT_EQ(bw.brickwallGain, 1.0f);
    EXPECT_EQ(bw.brickwallPeak, 0.0f);
    EXPECT_LT(bw.gain, 0.95);

    // Switched off and on again before the next block: the post is withdrawn, and the gain goes on
    // from where the programme holds it rather than jumping back to unity on a loud tone.
    engine->setStageEnabled("brickwall", false);
    engine->setStageEnabled("brickwall", true);
    const auto out = render(*engine, std::vector<float>(loud.begin(), loud.begin() + kFrames * 2));
    EXPECT_LT(bw.gain, 0.95);
    EXPECT_EQ(bw.clearMemories.served, bw.clearMemories.posted);
    EXPECT_LE(*std::max_element(out.begin(), out.end()), static_cast<float>(bw.ceilingFactor));
}

// Switched off while audio runs and on again later: the look-ahead holds the programme that came while it
// was off, never what it heard before it stopped (seconds or hours old), nor silence in place of the
// programme, and its old peaks do not hold the gain down on programme far below the ceiling.
TEST(Brickwall, SwitchedOnAgainItPlaysTheProgrammeNotWhatItHeldBefore) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    render(*engine, sine(997.0, 10.0, 48000.0, kFrames * 20, 2));   // +20 dBFS: deep in gain reduction
    ASSERT_LT(bw.gain, 0.2);

    engine->setStageEnabled("brickwall", false);
    const std::vector<float> silence(kFrames * 2 * 4, 0.0f);
    // The block after the switch fades the stage out (it still plays what it held); then the input
    // passes undelayed.
    const std::vector<float> fadeOut = render(*engine, std::vector<float>(kFrames * 2, 0.0f));
    EXPECT_LE(*std::max_element(fadeOut.begin(), fadeOut.end()), static_cast<float>(bw.ceilingFactor));
    EXPECT_EQ(render(*engine, silence), silence);
    engine->setStageEnabled("brickwall", true);

    // Out of silence, silence: none of the +20 dBFS tone the rings held, and no gain reduction.
    const auto out = render(*engine, silence);
    EXPECT_EQ(*std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
              0.0f);
    EXPECT_EQ(bw.gain, 1.0);

    // A quiet tone then passes at unity, delayed by the look-ahead plus the detector's 12 samples.
    const auto quiet = sine(997.0, 0.1, 48000.0, kFrames * 4, 2);
    const auto passed = render(*engine, quiet);
    for (std::size_t i = 84 * 2; i < passed.size(); ++i) ASSERT_NEAR(passed[i], quiet[i - 84 * 2], 1e-6) << i;
}

TEST(Brickwall, StartInitialisesTheStageAndLogsItsLine) {
    Poco::AutoPtr<CaptureChannel> channel(new CaptureChannel);
    Poco::Logger& logger = Poco::Logger::get("test.brickwall");
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    EngineConfig config;
    config.brickwall.enabled = true;
    DspState state;
    for (auto& ring : state.brickwall.sampleRings) ring.assign(BrickwallState::kRingLength, 0.0f);
    for (auto& ring : state.brickwall.peakRings) ring.assign(BrickwallState::kRingLength, 0.0f);
    state.brickwall.writeIndex = 77;
    state.brickwall.gain = 0.3;
    state.brickwall.brickwallGain = 0.2f;
    state.brickwall.brickwallPeak = 2.0f;
    startBrickwall(state, config, StageStart{48000.0, 2, 256, logger});
    const BrickwallState& bw = state.brickwall;
    EXPECT_EQ(bw.enabledMirror, 1);
    EXPECT_EQ(bw.oversampleMirror, 1);
    EXPECT_EQ(bw.ringLength, 4096);
    EXPECT_EQ(bw.lookaheadSamples, 72);
    EXPECT_EQ(bw.writeIndex, 0);
    EXPECT_EQ(bw.gain, 1.0);
    EXPECT_EQ(bw.brickwallGain, 1.0f);
    EXPECT_EQ(bw.brickwallPeak, 0.0f);
    EXPECT_NEAR(bw.ceilingFactor, std::pow(10.0, -1.0 / 20.0), 1e-4);
    EXPECT_DOUBLE_EQ(bw.attack, std::exp(-1000.0 / (48000.0 * 0.5)));
    EXPECT_DOUBLE_EQ(bw.release, std::exp(-1000.0 / (48000.0 * 80.0)));

    config.brickwall.enabled = false;
    config.brickwall.oversample = false;
    startBrickwall(state, config, StageStart{44100.0, 2, 256, logger});
    EXPECT_EQ(state.brickwall.oversampleMirror, 0);
    config.brickwall.enabled = true;
    startBrickwall(state, config, StageStart{44100.0, 2, 256, logger});
    logger.setChannel(nullptr);

    ASSERT_EQ(channel->lines.size(), 3u);
    EXPECT_EQ(channel->lines[0], "VantorelEngine: Brickwall / True-Peak Limiter active, ceiling=-1.00 dBTP, "
                                 "lookahead=1.50 ms (72 samples), atk=0.50 ms, rel=80 ms, "
                                 "oversample=4x polyphase, 24 taps");
    EXPECT_EQ(channel->lines[1], "VantorelEngine: Brickwall / True-Peak Limiter disabled");
    EXPECT_EQ(channel->lines[2], "VantorelEngine: Brickwall / True-Peak Limiter active, ceiling=-1.00 dBTP, "
                                 "lookahead=1.50 ms (66 samples), atk=0.50 ms, rel=80 ms, oversample=off");
}

// --- The ceiling, read by independent meters ----------------------------------------------------------------

TEST(BrickwallCeiling, SettledTonesUpToFiveKilohertzStayAtTheCeiling) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    const double rate = 48000.0;
    struct Case {
        double hz, phase, ceilingDb;
    };
    for (const Case c : {Case{100.0, 0.0, -1.0}, Case{997.0, 0.3, -1.0}, Case{3000.0, 1.1, -3.0},
                         Case{5000.0, M_PI / 4.0, -1.0}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz");
        auto engine = limiterEngine({.ceilingDb = c.ceilingDb});
        const auto output = render(*engine, sine(c.hz, 1.0, rate, 72000, 2, c.phase));
        // Settled: from 0.5 s on, while the tone still plays.
        const auto settled = tail(output, 2, 24000, 71000);
        const TruePeaks tp = measure(settled, 2, rate);
        std::cout << c.hz << " Hz settled, ceiling " << c.ceilingDb << ": libebur128 " << tp.libebur128
                  << " dBTP, ffmpeg " << tp.ffmpeg << " dBTP\n";
        EXPECT_LE(tp.libebur128, c.ceilingDb + 0.1);
        EXPECT_LE(tp.ffmpeg, c.ceilingDb + 0.1);
        EXPECT_GT(tp.libebur128, c.ceilingDb - 1.0);   // limited, not muted
    }
}

TEST(BrickwallCeiling, HotPinkNoiseAtTheShortestAttackStaysAtTheCeiling) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    for (const double lookaheadMs : {1.5, 20.0}) {
        SCOPED_TRACE(lookaheadMs);
        auto engine = limiterEngine({.attackMs = 0.05, .lookaheadMs = lookaheadMs});
        const auto output = render(*engine, pinkNoise(2.0, 96000, 2, 5));
        const TruePeaks tp = measure(output, 2, 48000.0);
        std::cout << "pink noise at +6 dBFS, attack 0.05 ms, look-ahead " << lookaheadMs << " ms: libebur128 "
                  << tp.libebur128 << " dBTP, ffmpeg " << tp.ffmpeg << " dBTP\n";
        EXPECT_LE(tp.libebur128, -1.0 + 0.2);
        EXPECT_LE(tp.ffmpeg, -1.0 + 0.2);
    }
}

TEST(BrickwallCeiling, QuarterRateToneAtFortyFiveDegreesPassesTheCeilingOnlyWithoutOversampling) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    const auto tone = sine(12000.0, 1.0, 48000.0, 48000, 2, M_PI / 4.0);
    auto plain = limiterEngine({.oversample = false});
    const TruePeaks off = measure(tail(render(*plain, tone), 2, 12000, 47000), 2, 48000.0);
    std::cout << "fs/4 at 45 degrees, oversampling off: libebur128 " << off.libebur128 << " dBTP, ffmpeg "
              << off.ffmpeg << " dBTP\n";
    EXPECT_GT(off.libebur128, -1.0 + 0.5);
    EXPECT_GT(off.ffmpeg, -1.0 + 0.5);

    // The two meters read this frequency about half a decibel apart: a wider allowance here.
    auto oversampled = limiterEngine({});
    const TruePeaks on = measure(tail(render(*oversampled, tone), 2, 12000, 47000), 2, 48000.0);
    std::cout << "fs/4 at 45 degrees, oversampling on: libebur128 " << on.libebur128 << " dBTP, ffmpeg "
              << on.ffmpeg << " dBTP\n";
    EXPECT_LE(on.libebur128, -1.0 + 0.6);
    EXPECT_LE(on.ffmpeg, -1.0 + 0.6);
}

// Peaks far above the running level, which the gain's attack cannot bring down within the look-ahead: one
// sample, or a step to a tone at that peak level for 50 ms, at +6, +12, +30 and +60 dBFS (a thousand times
// full scale, the most a sample may be before the chain's inputs take it for a fault) over a -20 dBFS tone,
// with the soft clipper off and on and oversampling off and on, at the default ceiling and at a lower one
// with a slow attack. Not one output sample lies beyond the ceiling.
TEST(BrickwallCeiling, NoSampleLeavesBeyondTheCeilingWhateverPeakEntersTheTail) {
    platform::ScopedFlushToZero ftz;
    constexpr std::size_t kLength = 24000;
    for (const double peakDb : {6.0, 12.0, 30.0, 60.0}) {
        const auto peak = static_cast<float>(std::pow(10.0, peakDb / 20.0));
        for (const bool step : {false, true}) {
            std::vector<float> input = sine(997.0, 0.1, 48000.0, kLength, 2);
            for (const std::size_t at : {std::size_t{6000}, std::size_t{6001}, std::size_t{15000}}) {
                if (!step) {
                    input[at * 2] = peak;
                    input[at * 2 + 1] = -peak;
                    continue;
                }
                if (at == 6001) continue;
                // From a crest: the level jumps at once.
                const auto burst = sine(997.0, peak, 48000.0, 2400, 2, M_PI / 2.0);
                std::copy(burst.begin(), burst.end(), input.begin() + static_cast<std::ptrdiff_t>(at * 2));
            }
            for (const bool softclip : {false, true}) {
                for (const bool oversample : {false, true}) {
                    for (const auto& [ceilingDb, attackMs] : {std::pair{-1.0, 0.5}, std::pair{-6.0, 5.0}}) {
                        SCOPED_TRACE(testing::Message()
                                     << (step ? "step" : "single samples") << " at +" << peakDb << " dBFS, soft clipper "
                                     << (softclip ? "on" : "off") << ", oversampling " << (oversample ? "on" : "off")
                                     << ", ceiling " << ceilingDb << " dB, attack " << attackMs << " ms");
                        auto engine = limiterEngine(
                            {.ceilingDb = ceilingDb, .attackMs = attackMs, .oversample = oversample, .softclip = softclip});
                        const double ceiling = engine->state->brickwall.ceilingFactor;
                        const auto output = render(*engine, input);
                        double largest = 0.0;
                        for (const float x : output) largest = std::max(largest, std::fabs(double(x)));
                        EXPECT_LE(largest, ceiling) << "largest output " << toDb(largest) << " dBFS";
                        // The programme is still there, limited rather than muted.
                        EXPECT_GT(largest, 0.5 * ceiling);
                    }
                }
            }
        }
    }
}

// Measured and reported, not asserted: how far the default attack lets a sudden peak through, and how
// much of a tone near 20 kHz the quarter-sample detector misses.
TEST(BrickwallCeiling, ReportsDefaultAttackOvershootAndTheDetectorsMissNearTwentyKilohertz) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    // Bursts that start at a crest: the level jumps from silence to full scale within one sample.
    auto bursts = sine(1000.0, 1.0, 48000.0, 96000, 2, M_PI / 2.0);
    for (std::size_t f = 0; f < 96000; ++f)
        if (f % 12000 >= 2400) bursts[f * 2] = bursts[f * 2 + 1] = 0.0f;
    const TruePeaks burst = measure(render(*engine, bursts), 2, 48000.0);
    std::ostringstream report;
    report << "sudden 1 kHz bursts at 0 dBFS, attack 0.5 ms: overshoot libebur128 " << burst.libebur128 + 1.0
           << " dB, ffmpeg " << burst.ffmpeg + 1.0 << " dB\n";
    RecordProperty("burst_overshoot_db", std::to_string(burst.libebur128 + 1.0));
    for (const double hz : {18000.0, 19000.0, 20000.0, 21000.0}) {
        double worst = -300.0, worstFfmpeg = -300.0;
        for (const double phase : {0.0, 0.4, 0.8, 1.2}) {
            auto e = limiterEngine({});
            const TruePeaks tp = measure(tail(render(*e, sine(hz, 1.0, 48000.0, 24000, 2, phase)), 2, 6000, 23000), 2,
                                         48000.0);
            worst = std::max(worst, tp.libebur128);
            worstFfmpeg = std::max(worstFfmpeg, tp.ffmpeg);
        }
        report << hz << " Hz tone at 0 dBFS: above the ceiling by libebur128 " << worst + 1.0 << " dB, ffmpeg "
               << worstFfmpeg + 1.0 << " dB\n";
        RecordProperty("miss_db_" + std::to_string(int(hz)), std::to_string(worst + 1.0));
    }
    std::cout << report.str();
}

// --- Through the engine's setters ------------------------------------------------------------------------------

TEST(BrickwallSetters, LookaheadWhileRunningTakesEffectAtOnceAndWhileStoppedWaitsForTheStart) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    const auto input = pinkNoise(0.5, kFrames * 8, 2, 31);
    const std::size_t block = kFrames * 2;
    std::vector<float> output(input.size());
    for (std::size_t b = 0; b < 8; ++b) {
        if (b == 4) {
            const double gain = bw.gain;
            engine->setBrickwallParam("lookahead_ms", 5.0);
            EXPECT_EQ(bw.lookaheadSamples, 240);
            EXPECT_EQ(bw.writeIndex, int32_t(4 * kFrames));
            EXPECT_EQ(bw.gain, gain);
        }
        processChain(*engine, output.data() + b * block, input.data() + b * block, kFrames, false);
    }
    for (std::size_t i = 4 * block; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - 252 * 2]) << i;

    EngineConfig config;
    VantorelEngine stopped(config);
    stopped.setBrickwallParam("lookahead_ms", 30.0);   // held at 20
    EXPECT_EQ(stopped.config.brickwall.lookahead_ms, 20.0);
    EXPECT_EQ(stopped.state->brickwall.lookaheadSamples, 0);
    stopped.prepareOffline(kFrames);
    EXPECT_EQ(stopped.state->brickwall.lookaheadSamples, 960);
}

TEST(BrickwallSetters, OversampleSetsOnlyItsMirrorAndTheOtherKeysRedesign) {
    platform::ScopedFlushToZero ftz;
    auto engine = limiterEngine({});
    BrickwallState& bw = engine->state->brickwall;
    render(*engine, sine(1000.0, 1.0, 48000.0, kFrames * 4, 2));
    const double ceiling = bw.ceilingFactor, attack = bw.attack, release = bw.release, gain = bw.gain;
    const int32_t lookahead = bw.lookaheadSamples, index = bw.writeIndex;
    const std::vector<float> peaks = bw.peakRings[0];

    engine->setBrickwallParam("oversample", 0.2);
    EXPECT_FALSE(engine->config.brickwall.oversample);
    EXPECT_EQ(bw.oversampleMirror, 0);
    EXPECT_EQ(bw.ceilingFactor, ceiling);
    EXPECT_EQ(bw.attack, attack);
    EXPECT_EQ(bw.release, release);
    EXPECT_EQ(bw.gain, gain);
    EXPECT_EQ(bw.lookaheadSamples, lookahead);
    EXPECT_EQ(bw.writeIndex, index);
    EXPECT_EQ(bw.peakRings[0], peaks);   // older detections stay until they leave the window
    engine->setBrickwallParam("oversample", 0.5);
    EXPECT_EQ(bw.oversampleMirror, 1);

    engine->setBrickwallParam("ceiling_db", -6.0);
    EXPECT_NEAR(bw.ceilingFactor, std::pow(10.0, -6.0 / 20.0), 1e-4);
    engine->setBrickwallParam("attack_ms", 2.0);
    EXPECT_DOUBLE_EQ(bw.attack, std::exp(-1000.0 / (48000.0 * 2.0)));
    engine->setBrickwallParam("release_ms", 0.0);   // held at 1 ms
    EXPECT_DOUBLE_EQ(bw.release, std::exp(-1000.0 / 48000.0));

    // Switched off while running, it fades out over the next block; back on over silence, the gain starts
    // where the programme in its look-ahead puts it: at unity, nothing of the old reduction left.
    EXPECT_LT(bw.gain, 1.0);
    engine->setStageEnabled("brickwall", false);
    render(*engine, std::vector<float>(kFrames * 2, 0.0f));
    engine->setStageEnabled("brickwall", true);
    render(*engine, std::vector<float>(kFrames * 2, 0.0f));
    EXPECT_EQ(bw.gain, 1.0);
}

TEST(Brickwall, MetersTickTakesGainAndPeakAndReportsThePeakWhateverTheFlag) {
    struct Case {
        float gain, peak;
        bool on;
        double grDb, peakDb;
    };
    const Case cases[] = {
        {0.5f, 2.0f, true, 6.0206, 6.0206},
        {0.9995f, 0.5f, true, 0.0, -6.0206},   // less than 0.999: no reduction shown
        {1.0f, 0.0f, true, 0.0, -100.0},
        {0.5f, 2.0f, false, 0.0, 6.0206},       // the peak has no flag
    };
    for (const Case& c : cases) {
        BrickwallState bw;
        bw.brickwallGain = c.gain;
        bw.brickwallPeak = c.peak;
        const BrickwallMeterReadout r = takeBrickwallMeters(bw, c.on);
        EXPECT_NEAR(r.gainReductionDb, c.grDb, 1e-3);
        EXPECT_NEAR(r.peakTruePeakDb, c.peakDb, 1e-3);
        EXPECT_EQ(bw.brickwallGain, 1.0f);
        EXPECT_EQ(bw.brickwallPeak, 0.0f);
    }
}

} // namespace brickwall_test
} // namespace
