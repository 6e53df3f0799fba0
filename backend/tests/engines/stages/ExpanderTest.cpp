// The expander: its closed-form static curve, range and ratio limits, digital silence, channels gated
// on their own, envelopes from start, live redesign, the switch, meters and the activation lines.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Expander.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {
namespace expander_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;

std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels = 2) {
    config.channels = channels;
    config.expander.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

float fromDb(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The settled change in dB of channel 0 for a DC input at levelDb.
double settledGainDb(VantorelEngine& engine, double levelDb, std::size_t blocks = 100) {
    const uint32_t channels = engine.config.channels;
    const std::vector<float> input(kFrames * blocks * channels, fromDb(levelDb));
    const auto output = renderChain(engine, input, kFrames);
    return toDb(output[output.size() - channels]) - levelDb;
}

// The expander written plainly from its rules, one channel and one sample at a time, in the stage's
// single precision: the envelope rises at the attack and falls at the release coefficient, the level is
// the envelope (never under 1e-9), and below the threshold the gain is the level over it to the power
// ratio - 1, never under the range. The meters take the largest level and the smallest gain.
struct PlainExpander {
    float attack, release, threshold, floor, exponent;
    std::vector<float> envelope;
    float levelMax;
    float gainMin = 1.0f;

    PlainExpander(const ExpanderState& s, uint32_t channels)
        : attack(static_cast<float>(s.attack)), release(static_cast<float>(s.release)),
          threshold(static_cast<float>(s.threshold)), floor(static_cast<float>(s.floor)),
          exponent(static_cast<float>(s.exponent)), envelope(s.envelope, s.envelope + channels),
          levelMax(s.expanderLevel) {}

    void run(std::vector<float>& block, uint32_t channels) {
        for (std::size_t f = 0; f < block.size() / channels; ++f) {
            for (uint32_t c = 0; c < channels; ++c) {
                float& x = block[f * channels + c];
                float& env = envelope[c];
                const float a = std::fabs(x);
                const bool rising = env <= a;
                env = (rising ? attack : release) * env + (rising ? 1.0f - attack : 1.0f - release) * a;
                const float level = std::max(env, 1e-9f);
                levelMax = std::max(levelMax, level);
                const float gain = level < threshold ? std::max(fastPow(level / threshold, exponent), floor) : 1.0f;
                gainMin = std::min(gainMin, gain);
                x *= gain;
            }
        }
    }
};

} // namespace

// Pairs of channels run their gains two frames to a vector and a last odd channel alone: every sample,
// envelope and meter as the plain expander gives them, for any channel count and odd block lengths.
TEST(Expander, EverySampleMatchesAPlainExpanderWrittenFromItsRules) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t frames;
    };
    const Case cases[] = {
        {"stereo", 2, 256}, {"stereo, odd blocks", 2, 131}, {"mono", 1, 64},
        {"three channels, odd blocks", 3, 255}, {"eight channels, blocks longer than a slice", 8, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        config.expander.threshold_db = -30.0;
        config.expander.ratio = 3.0;
        config.expander.range_db = -24.0;
        config.expander.attack_ms = 1.0;
        config.expander.release_ms = 40.0;
        auto engine = runningEngine(config, c.channels);
        ExpanderState& s = engine->state->expander;
        // Bursts over hiss: the envelopes rise and fall through the threshold again and again.
        auto input = pinkNoise(0.5, std::size_t(c.frames) * 40, c.channels, 47);
        for (std::size_t i = 0; i < input.size(); ++i)
            if ((i / (std::size_t(c.frames) * c.channels * 3)) % 2 == 1) input[i] *= 0.005f;
        PlainExpander plain(s, c.channels);
        const std::size_t blockSamples = std::size_t(c.frames) * c.channels;
        float smallestGain = 1.0f;
        float largestBlockMin = 0.0f;
        for (std::size_t at = 0; at < input.size(); at += blockSamples) {
            std::vector<float> block(input.begin() + at, input.begin() + at + blockSamples);
            // The meters of each block on their own, as the chain takes them, so that a loud block's
            // smallest gain stays above the range.
            s.blockGainMin = plain.gainMin = 1.0f;
            s.expanderLevel = plain.levelMax = 0.0f;
            std::vector<float> expected = block;
            plain.run(expected, c.channels);
            expanderStage(*engine->state, engine->config, StageBlock{block.data(), c.frames, c.channels, false});
            ASSERT_EQ(block, expected) << "block at sample " << at;
            ASSERT_EQ(s.expanderLevel, plain.levelMax);
            ASSERT_EQ(s.blockGainMin, plain.gainMin);
            smallestGain = std::min(smallestGain, plain.gainMin);
            largestBlockMin = std::max(largestBlockMin, plain.gainMin);
        }
        for (uint32_t ch = 0; ch < c.channels; ++ch) EXPECT_EQ(s.envelope[ch], plain.envelope[ch]);
        EXPECT_LT(smallestGain, 0.5f);
        EXPECT_GT(largestBlockMin, 2.0f * fromDb(-24.0));
    }
}

TEST(Expander, StaticCurveFollowsTheClosedForm) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        double thresholdDb, ratio, rangeDb, levelDb, expectedDb, toleranceDb;
    };
    const Case cases[] = {
        {"10 dB under, ratio 4, deep range", -30.0, 4.0, -80.0, -40.0, -30.0, 0.05},
        {"10 dB under, ratio 4, default range", -30.0, 4.0, -20.0, -40.0, -20.0, 0.05},
        {"5 dB under, ratio 2", -40.0, 2.0, -80.0, -45.0, -5.0, 0.05},
        {"ratio 1 leaves it", -30.0, 1.0, -80.0, -60.0, 0.0, 0.01},
        {"range 0 leaves it", -30.0, 4.0, 0.0, -60.0, 0.0, 0.0},
        {"above the threshold", -30.0, 4.0, -80.0, -20.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig config;
        config.expander.threshold_db = c.thresholdDb;
        config.expander.ratio = c.ratio;
        config.expander.range_db = c.rangeDb;
        auto engine = runningEngine(config);
        EXPECT_NEAR(settledGainDb(*engine, c.levelDb), c.expectedDb, c.toleranceDb + 1e-6);
    }
}

TEST(Expander, DigitalSilenceHoldsTheLevelAtItsFloorAndTheGainAtTheRange) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    const auto output = renderChain(*engine, std::vector<float>(kFrames * 2 * 4, 0.0f), kFrames);
    for (const float x : output) ASSERT_EQ(x, 0.0f);
    const ExpanderState& s = engine->state->expander;
    EXPECT_EQ(s.expanderLevel, 1e-9f);
    EXPECT_EQ(s.expanderGain, static_cast<float>(dbToLinear(-20.0)));
    EXPECT_EQ(s.envelope[0], 0.0f);
}

TEST(Expander, EachOfTheFirstEightChannelsGatesOnItsOwn) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.expander.threshold_db = -30.0;
    config.expander.range_db = -80.0;
    auto engine = runningEngine(config, 8);
    // Even channels 10 dB over the threshold, odd ones 10 dB under: only the odd ones are lowered.
    const std::size_t frames = kFrames * 100;
    std::vector<float> input(frames * 8);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < 8; ++c) input[f * 8 + c] = fromDb(c % 2 == 0 ? -20.0 : -40.0);
    const auto output = renderChain(*engine, input, kFrames);
    for (unsigned c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        const float last = output[(frames - 1) * 8 + c];
        if (c % 2 == 0)
            EXPECT_EQ(last, input[c]);
        else
            EXPECT_NEAR(toDb(last), -70.0, 0.05);
    }
}

TEST(Expander, EnvelopesStartAtZeroSoALoudStartIsBrieflyReduced) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.expander.threshold_db = -10.0;
    auto engine = runningEngine(config);
    for (const float envelope : engine->state->expander.envelope) EXPECT_EQ(envelope, 0.0f);
    const std::vector<float> input(kFrames * 2 * 2, 0.5f);
    const auto output = renderChain(*engine, input, kFrames);
    EXPECT_EQ(output[0], 0.5f * static_cast<float>(dbToLinear(-20.0)));   // the first sample is at the floor
    EXPECT_EQ(output[2 * 48 * 3], 0.5f);               // open within 3 ms at attack_ms 1
}

TEST(Expander, KeysRedesignWhileRunningAndOnlyStoreWhileStopped) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    ExpanderState& s = engine->state->expander;
    renderChain(*engine, std::vector<float>(kFrames * 2, 0.01f), kFrames);
    const float envelope = s.envelope[0];
    ASSERT_GT(envelope, 0.0f);

    engine->setExpanderParam("threshold_db", -30.0);
    engine->setExpanderParam("ratio", 3.0);
    engine->setExpanderParam("attack_ms", 10.0);
    engine->setExpanderParam("release_ms", 100.0);
    engine->setExpanderParam("range_db", -200.0);   // clamped to -80
    EXPECT_EQ(engine->config.expander.range_db, -80.0);
    EXPECT_EQ(s.threshold, dbToLinear(-30.0));
    EXPECT_EQ(s.exponent, 2.0);
    EXPECT_EQ(s.attack, std::exp(-1000.0 / (48000.0 * 10.0)));
    EXPECT_EQ(s.release, std::exp(-1000.0 / (48000.0 * 100.0)));
    EXPECT_EQ(s.floor, dbToLinear(-80.0));
    EXPECT_EQ(s.envelope[0], envelope);   // memories stay

    // Stopped: the record changes, the state does not.
    VantorelEngine stopped(EngineConfig{});
    const double threshold = stopped.state->expander.threshold;
    stopped.setExpanderParam("threshold_db", -10.0);
    EXPECT_EQ(stopped.config.expander.threshold_db, -10.0);
    EXPECT_EQ(stopped.state->expander.threshold, threshold);
}

TEST(Expander, SwitchedOffWhileRunningItPassesUntouchedAndComesBackWithClearedEnvelopes) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{}, 2);
    ExpanderState& s = engine->state->expander;
    renderChain(*engine, std::vector<float>(kFrames * 2, 0.25f), kFrames);
    ASSERT_GT(s.envelope[1], 0.0f);
    engine->setStageEnabled("expander", false);
    EXPECT_EQ(s.enabledMirror, 0);
    const std::vector<float> input(kFrames * 2, 0.25f);
    renderChain(*engine, input, kFrames);   // the block it fades out in
    EXPECT_EQ(renderChain(*engine, input, kFrames), input);   // off: untouched
    // Back on over silence: an envelope still holding the old level would show in the block it comes back in.
    engine->setStageEnabled("expander", true);
    renderChain(*engine, std::vector<float>(kFrames * 2, 0.0f), kFrames);
    for (const float envelope : s.envelope) EXPECT_EQ(envelope, 0.0f);
}

TEST(Expander, MetersTickReadsTheGainReductionAndTheDetectorLevel) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = 2;
    config.expander.enabled = true;
    config.expander.threshold_db = -30.0;
    config.expander.range_db = -80.0;
    MetersTickReader rig(config, kFrames);
    const std::vector<float> input(kFrames * 2 * 50, fromDb(-40.0));
    renderChain(*rig.engine, input, kFrames);
    rig.tick();   // the attack from start is in this one
    renderChain(*rig.engine, std::vector<float>(kFrames * 2 * 4, fromDb(-40.0)), kFrames);
    const auto message = rig.tick();
    EXPECT_NEAR(MetersTickReader::number(message, "exp_gr_db"), 30.0, 0.05);
    EXPECT_NEAR(MetersTickReader::number(message, "exp_sc_db"), -40.0, 0.01);
}

TEST(Expander, ActivationLines) {
    struct Case {
        bool enabled;
        const char* line;
    };
    const Case cases[] = {
        {true, "VantorelEngine: Expander/Gate active, threshold=-55.0 dB, ratio=4.0:1, atk=1.0 ms, rel=200 ms, "
               "range=-20.0 dB"},
        {false, "VantorelEngine: Expander/Gate disabled"},
    };
    for (const Case& c : cases) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.expander.enabled = c.enabled;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

} // namespace expander_test
} // namespace
