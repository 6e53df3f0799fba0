// The glue compressor: its soft knee and static curve, the hard knee, the linked detector on the first
// two channels, the side-chain high-pass, live threshold and knee, the detector restart, meters and the
// activation lines.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/LogRecorder.h"
#include "support/Signals.h"

#include "support/ChainRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {
namespace glue_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Block length for every render and for prepareOffline; settledDb counts its blocks in units of
// this.
constexpr uint32_t kFrames = 256;
// Sample rate that the sine, toneAmplitude and RMS-coefficient arithmetic assume; it matches the
// engine rate implied by the 0.45 x rate clamp (21600 / 0.45 = 48000).
constexpr double kRate = 48000.0;

// Takes the config by value and forces the glue stage on and the channel count, so each case only
// sets the glue parameters it tests.
std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels = 2) {
    config.channels = channels;
    config.glue.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

std::vector<float> render(VantorelEngine& engine, const std::vector<float>& input, bool dryRun = false) {
    return renderChain(engine, input, kFrames, dryRun);
}

// Decibels to a linear float amplitude, e.g. -6 dB gives about 0.501.
float fromDb(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The settled output level in dB of channel 0 for a DC input at levelDb.
double settledDb(VantorelEngine& engine, double levelDb, std::size_t blocks = 200) {
    const uint32_t channels = engine.config.channels;
    const auto output = render(engine, std::vector<float>(kFrames * blocks * channels, fromDb(levelDb)));
    // The index size - channels is channel 0 of the last frame; with 2 channels and 200 blocks
    // that is sample 102398, about 1.07 s into a constant input.
    return toDb(output[output.size() - channels]);
}

} // namespace

TEST(Glue, StaticCurve) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        double thresholdDb, ratio, kneeDb, makeupDb;
        int detectorMode;
        double levelDb, expectedGainDb;
    };
    // With slope = 1 - 1/ratio, the expected gains follow -slope x (over + knee/2)^2 / (2 x knee)
    // inside the knee, -slope x over above it, and makeup alone below it. Two examples: 1.5 dB
    // over a 6 dB knee gives 4.5^2 x 0.5 / 12 = -0.84 dB; 12 dB over at 4:1 gives -0.75 x 12 = -9
    // dB.
    const Case cases[] = {
        // At the centre of a 6 dB knee, 2:1: -0.5 x 3^2 / 12.
        {"centre of the knee", -12.0, 2.0, 6.0, 0.0, 0, -12.0, -0.375},
        {"same in RMS mode", -12.0, 2.0, 6.0, 0.0, 1, -12.0, -0.375},
        {"inside the knee, 1.5 dB over", -12.0, 2.0, 6.0, 0.0, 0, -10.5, -0.5 * 4.5 * 4.5 / 12.0},
        {"above the knee: the fixed ratio", -12.0, 4.0, 6.0, 0.0, 2, 0.0, -0.75 * 12.0},
        {"below the knee: makeup only", -12.0, 4.0, 6.0, 3.0, 0, -20.0, 3.0},
        {"hard knee, 6 dB over", -20.0, 3.0, 0.0, 0.0, 0, -14.0, -4.0},
        {"hard knee, 1 dB under", -20.0, 3.0, 0.0, 0.0, 0, -21.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig config;
        config.glue.threshold_db = c.thresholdDb;
        config.glue.ratio = c.ratio;
        config.glue.knee_db = c.kneeDb;
        config.glue.makeup_db = c.makeupDb;
        config.glue.detector_mode = c.detectorMode;
        auto engine = runningEngine(config);
        // The gain is output level minus input level. A DC input settles the same in every
        // detector mode, which is why the RMS case shares the peak case's -0.375 dB.
        EXPECT_NEAR(settledDb(*engine, c.levelDb) - c.levelDb, c.expectedGainDb, 0.005);
    }
}

TEST(Glue, KneeZeroIsHardAndTheKneeIsContinuous) {
    // A slope of 0.5 is the 2:1 ratio.
    const double slope = 0.5;
    // Knee 0: both edges are the threshold, and the law is -slope x over right from the threshold.
    EngineConfig config;
    config.glue.knee_db = 0.0;
    auto engine = runningEngine(config);
    // With a zero knee the stored lower and upper knee edges coincide.
    EXPECT_EQ(engine->state->glue.kneeLower, engine->state->glue.kneeUpper);
    for (const double over : {1e-6, 0.5, 3.0, 20.0})
        EXPECT_NEAR(glueGainDb(over, 0.0, slope, 0.0, false), -slope * over, 1e-12) << over;
    // A knee that a setter shrank to 0 while the old edges still say "inside" must not divide by zero.
    EXPECT_TRUE(std::isfinite(glueGainDb(-0.1, 0.0, slope, 0.0, false)));

    for (const double knee : {0.5, 6.0, 24.0}) {
        SCOPED_TRACE(knee);
        // At the lower knee edge the gain is exactly 0, so the knee joins the unity region without
        // a step.
        EXPECT_NEAR(glueGainDb(-knee / 2.0, knee, slope, 0.0, false), 0.0, 1e-12);
        // At the upper edge both branches, last argument false or true, give -slope x knee/2, so
        // the knee and the fixed ratio meet.
        EXPECT_NEAR(glueGainDb(knee / 2.0, knee, slope, 0.0, false), -slope * knee / 2.0, 1e-12);
        EXPECT_NEAR(glueGainDb(knee / 2.0, knee, slope, 0.0, true), -slope * knee / 2.0, 1e-12);
        EXPECT_NEAR(glueGainDb(knee, knee, slope, 0.0, true), -slope * knee, 1e-12);
        // Walking through the knee in small steps never jumps, program-dependent ratio included.
        for (const double prog : {0.0, 1.0}) {
            double previous = 0.0;
            // For a 6 dB knee this walks from -3 to 24 dB over in 2700 steps. The last argument
            // switches on at the upper edge, as the engine would.
            for (double over = -knee / 2.0; over < knee * 2.0 + 12.0; over += 0.01) {
                const double gain = glueGainDb(over, knee, slope, prog, over >= knee / 2.0);
                // The gain may never rise as the level rises.
                ASSERT_LE(gain, previous + 1e-12) << over;
                // A 0.01 dB step may move the gain by less than 0.02 dB, which catches jumps at
                // the edges and with the program-dependent ratio.
                ASSERT_LT(previous - gain, 0.02) << over;
                previous = gain;
            }
        }
    }
}

TEST(Glue, OnlyTheFirstTwoChannelsAndOneLinkedGain) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    // -30 dB is far below the pink noise, so the stage compresses hard.
    config.glue.threshold_db = -30.0;
    config.glue.makeup_db = 2.0;
    auto engine = runningEngine(config, 4);
    auto input = pinkNoise(0.9, kFrames * 20, 4, 16);
    // Channel 1 quiet: it is still reduced by the gain channel 0 drives.
    for (std::size_t f = 0; f < kFrames * 20; ++f) input[f * 4 + 1] = 0.001f * input[f * 4 + 1];
    const auto output = render(*engine, input);
    for (std::size_t f = 0; f < kFrames * 20; ++f) {
        // Channels 2 and 3 pass through bit for bit.
        ASSERT_EQ(output[f * 4 + 2], input[f * 4 + 2]);
        ASSERT_EQ(output[f * 4 + 3], input[f * 4 + 3]);
        const float g0 = output[f * 4] / input[f * 4];
        const float g1 = output[f * 4 + 1] / input[f * 4 + 1];
        // Ratios are only compared where both inputs are large enough that the division is not
        // dominated by tiny values.
        if (std::fabs(input[f * 4]) > 1e-3f && std::fabs(input[f * 4 + 1]) > 1e-6f) {
            ASSERT_NEAR(g0, g1, 1e-3f) << f;
        }
    }
    // Below 0.7 is more than 3 dB down, despite the +2 dB makeup and channel 1's own quiet level.
    EXPECT_LT(rms(output, 4, 1) / rms(input, 4, 1), 0.7);
}

TEST(Glue, MonoStreamDetectsAndWritesChannelZeroOnly) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.glue.threshold_db = -12.0;
    config.glue.knee_db = 6.0;
    auto engine = runningEngine(config, 1);
    // Same point as the "centre of the knee" case, checked on a single channel.
    EXPECT_NEAR(settledDb(*engine, -12.0) + 12.0, -0.375, 0.005);
}

TEST(Glue, SideChainHighPassIgnoresBassButTheGainActsOnTheFullBand) {
    platform::ScopedFlushToZero ftz;
    // Loud 40 Hz under a quiet 3 kHz tone.
    auto input = sine(40.0, 0.5, kRate, kFrames * 80, 2);
    const auto treble = sine(3000.0, 0.02, kRate, kFrames * 80, 2);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += treble[i];
    auto bassLossDb = [&](double scHz) {
        EngineConfig config;
        config.glue.threshold_db = -30.0;
        config.glue.ratio = 4.0;
        config.glue.sc_hp_hz = scHz;
        auto engine = runningEngine(config);
        const auto output = render(*engine, input);
        // Only the last 40 of the 80 blocks are measured, so attack settling is excluded.
        const std::size_t settled = kFrames * 40;
        return toDb(toneAmplitude(output, 2, 0, 40.0, kRate, settled) / toneAmplitude(input, 2, 0, 40.0, kRate, settled));
    };
    // A side-chain frequency of 0 turns the high-pass off.
    const double fullBand = bassLossDb(0.0);
    const double highPassed = bassLossDb(120.0);
    EXPECT_LT(fullBand, -10.0);              // the bass pumps the gain down
    EXPECT_GT(highPassed, fullBand + 8.0);   // the detector hears mostly the treble
    EXPECT_LT(highPassed, -0.1);             // yet the bass is still under the full-band gain
}

TEST(Glue, ThresholdAndKneeAreReadLiveFromTheConfiguration) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.glue.threshold_db = -12.0;
    config.glue.knee_db = 6.0;
    config.glue.ratio = 2.0;
    auto engine = runningEngine(config);
    // -6 dB is 6 dB over, past the 3 dB upper knee edge, so the gain is -0.5 x 6 = -3 dB.
    EXPECT_NEAR(settledDb(*engine, -6.0) + 6.0, -3.0, 0.005);
    // No design runs here: the body reads the new threshold and knee on its next sample.
    relaxedStore(engine->config.glue.threshold_db, -8.0);
    relaxedStore(engine->config.glue.knee_db, 0.0);
    // With threshold -8 dB and a hard knee, the same level is 2 dB over and gives -1 dB. Two
    // blocks are enough because the detector's level has not changed.
    EXPECT_NEAR(settledDb(*engine, -6.0, 2) + 6.0, -1.0, 0.005);
}

TEST(Glue, DetectorModeChangeRestartsTheDetectorAndSwitchingBackOnClearsTheSideChain) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.glue.sc_hp_hz = 80.0;
    auto engine = runningEngine(config);
    GlueState& s = engine->state->glue;
    const auto input = pinkNoise(0.9, kFrames * 8, 2, 17);
    render(*engine, input);
    // The pink-noise run leaves both detector states non-zero before the mode change.
    ASSERT_GT(s.peakEnvelope, 0.0f);
    ASSERT_GT(s.meanSquare, 0.0f);

    // The setter changes the mode at once but only queues the detector reset.
    engine->setGlueParam("detector_mode", 1.0);
    EXPECT_EQ(s.detectorMode, 1);
    EXPECT_GT(s.peakEnvelope, 0.0f);   // the audio thread does the reset at its next block
    // This call serves the queued reset, as the audio thread would at its next block.
    serviceGlueRequests(*engine->state, engine->config);
    EXPECT_EQ(s.peakEnvelope, 0.0f);
    EXPECT_EQ(s.meanSquare, 0.0f);

    render(*engine, input);
    engine->setStageEnabled("glue", false);
    render(*engine, input);   // it fades out over the first block, then nothing runs and nothing is cleared yet
    // The side-chain filter memory survives the disable.
    ASSERT_NE(s.sidechain[0].z1[0], 0.0);
    const float square = s.meanSquare;
    // The clear is served in the block the stage comes back in, before it runs.
    engine->setStageEnabled("glue", true);
    // Marks the stage as resuming, the state in which the pending clear is served.
    engine->state->stageRun[kFadeGlue] = StageRun::Resuming;
    serviceGlueRequests(*engine->state, engine->config);
    EXPECT_EQ(s.peakEnvelope, 0.0f);
    // The resume clears the peak envelope and the side-chain filters but leaves the mean square as
    // it was.
    EXPECT_EQ(s.meanSquare, square);
    for (const Biquad& filter : s.sidechain) {
        EXPECT_EQ(filter.z1[0], 0.0);
        EXPECT_EQ(filter.z2[0], 0.0);
    }
}

TEST(Glue, SettersDesignAndProgIsCopied) {
    auto engine = runningEngine(EngineConfig{});
    const GlueState& s = engine->state->glue;
    // 30000 Hz is over 0.45 x 48000 = 21600 Hz, so it is clamped.
    engine->setGlueParam("sc_hp_hz", 30000.0);   // clamped to 0.45 x rate
    EXPECT_DOUBLE_EQ(engine->config.glue.sc_hp_hz, 21600.0);
    EXPECT_EQ(s.sidechainOn, 1);
    // A designed high-pass has b0 other than the pass-through value 1.
    EXPECT_NE(s.sidechain[1].b0, 1.0);
    engine->setGlueParam("sc_hp_hz", 0.0);
    EXPECT_EQ(s.sidechainOn, 0);
    // Setting 0 Hz turns the side-chain off and returns the filter to pass-through (b0 = 1).
    EXPECT_EQ(s.sidechain[0].b0, 1.0);
    engine->setGlueParam("knee_db", 12.0);
    // With the default -12 dB threshold, a 12 dB knee puts the linear edges at -18 dB and -6 dB.
    EXPECT_DOUBLE_EQ(s.kneeLower, dbToLinear(-6.0) * dbToLinear(-12.0));
    EXPECT_DOUBLE_EQ(s.kneeUpper, dbToLinear(6.0) * dbToLinear(-12.0));
    engine->setGlueParam("prog", 0.4);
    EXPECT_DOUBLE_EQ(s.prog, 0.4);
}

TEST(Glue, ActivationLines) {
    struct Case {
        bool enabled;
        double scHz;
        const char* line;
    };
    // The expected lines show the defaults (-12 dB, 2:1, 30/200 ms, 6 dB knee, 0 dB makeup); a
    // side-chain of 0 prints "off".
    const Case cases[] = {
        {true, 120.0,
         "VantorelEngine: Glue Compressor active, thr=-12.0 dB, ratio=2.00:1, atk=30.0 / rel=200 ms, knee=6.0 dB, "
         "makeup=0.0 dB, sc-HP=120 Hz"},
        {true, 0.0,
         "VantorelEngine: Glue Compressor active, thr=-12.0 dB, ratio=2.00:1, atk=30.0 / rel=200 ms, knee=6.0 dB, "
         "makeup=0.0 dB, sc-HP=off"},
        {false, 120.0, "VantorelEngine: Glue Compressor disabled"},
    };
    for (const Case& c : cases) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.glue.enabled = c.enabled;
        config.glue.sc_hp_hz = c.scHz;
        // The engine is built directly rather than through runningEngine, so the enabled flag
        // stays as the case sets it.
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        // Only information-priority lines from the engine logger are searched, and the match must
        // be exact.
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

TEST(Glue, RmsDetectorWorksWithTheMultibandCompressorOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.glue.detector_mode = 1;
    auto engine = runningEngine(config);
    render(*engine, std::vector<float>(kFrames * 2, 0.5f));
    // 33.333... / 48000 is 1/1440 per sample. After 256 samples of a constant 0.5, a one-pole mean
    // square starting from 0 reaches 0.25 x (1 - c^256), so the level is its square root.
    const double c = std::exp(-33.333333333333336 / kRate);
    EXPECT_NEAR(engine->state->glue.glueLevel, 0.5 * std::sqrt(1.0 - std::pow(c, 256)), 1e-4);
}

TEST(Glue, LevelMaximumIsStoredEveryBlockGainMinimumSkipsDryRunsAndNothingAllocates) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    // Mode 2, a non-zero prog and the side-chain high-pass are all set so the allocation check
    // covers those paths.
    config.glue.detector_mode = 2;
    config.glue.prog = 0.6;
    config.glue.sc_hp_hz = 100.0;
    auto engine = runningEngine(config);
    const auto loud = pinkNoise(0.9, kFrames, 2, 18);
    std::vector<float> output(loud.size());
    GlueState& s = engine->state->glue;
    {
        AllocationCounter counter;
        // Twenty dry-run blocks inside the counter's scope.
        for (int i = 0; i < 20; ++i) processChain(*engine, output.data(), loud.data(), kFrames, true);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_GT(s.glueLevel, 0.05f);
    // Dry runs update the level maximum but leave the gain minimum at 1.
    EXPECT_EQ(s.glueGain, 1.0f);
    {
        AllocationCounter counter;
        processChain(*engine, output.data(), loud.data(), kFrames, false);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_LT(s.glueGain, 1.0f);

    // Taking the meters with true returns the readout and resets both meters to their start
    // values.
    const GlueMeterReadout readout = takeGlueMeters(s, true);
    EXPECT_GT(readout.gainReductionDb, 0.0);
    EXPECT_GT(readout.levelDb, -100.0);
    EXPECT_EQ(s.glueGain, 1.0f);
    EXPECT_EQ(s.glueLevel, 0.0f);
}

} // namespace glue_test
} // namespace
