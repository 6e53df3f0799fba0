// The mid/side compressor: identity with both halves off, the mid static curve, side-only work on mono
// material, mono and multichannel streams, the activation lines, the half resets and its detector's
// use of the shared mean-square time.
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
namespace msc_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// kRate is the rate the test sines and the RMS-coefficient check assume.
constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

// Takes the config by value, forces the channel count and turns the M/S stage on before preparing.
std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels = 2) {
    config.channels = channels;
    config.msc.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

std::vector<float> render(VantorelEngine& engine, const std::vector<float>& input, bool dryRun = false) {
    return renderChain(engine, input, kFrames, dryRun);
}

// Largest difference over one channel of interleaved buffers, stepping through them by the channel
// count.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b, unsigned channels, unsigned channel) {
    double largest = 0.0;
    for (std::size_t i = channel; i < a.size(); i += channels)
        largest = std::max(largest, std::fabs(double(a[i]) - b[i]));
    return largest;
}

// The same signal on both channels.
std::vector<float> monoMaterial(const std::vector<float>& left) {
    // Both channels of each frame hold the same sample, so the side signal is zero.
    std::vector<float> out(left.size() * 2);
    for (std::size_t f = 0; f < left.size(); ++f) out[2 * f] = out[2 * f + 1] = left[f];
    return out;
}

} // namespace

TEST(Msc, BothHalvesOffIsIdentity) {
    platform::ScopedFlushToZero ftz;
    // Stereo and six channels. With six channels, only the first two should ever be touched.
    for (const uint32_t channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        EngineConfig config;
        config.msc.mid.enabled = false;
        config.msc.side.enabled = false;
        auto engine = runningEngine(config, channels);
        const auto input = pinkNoise(0.9, kFrames * 20, channels, 11);
        const auto output = render(*engine, input);
        for (unsigned c = 0; c < channels; ++c) EXPECT_LT(maxDifference(output, input, channels, c), 1e-6) << c;
    }
}

TEST(Msc, MidStaticCurveAndOnlyTheFirstTwoChannelsChange) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        int detectorMode;
        double thresholdDb, ratio, makeupDb, levelDb, expectedDb;
    };
    // Worked numbers: 10 dB over -30 at 2:1 gives -25. 12 dB over -32 at 4:1 keeps 3 dB, giving
    // -29, and +2 makeup gives -27. A -10 dB threshold is never reached, so -20 with -3 makeup
    // gives -23.
    for (const Case c : {Case{0, -30.0, 2.0, 0.0, -20.0, -25.0}, Case{1, -32.0, 4.0, 2.0, -20.0, -27.0},
                         Case{2, -10.0, 4.0, -3.0, -20.0, -23.0}}) {
        SCOPED_TRACE(c.detectorMode);
        EngineConfig config;
        // Aggregate fields in declaration order: threshold and ratio from the case, then 5.0 and
        // 80.0, makeup from the case, the half switched on, then 0.0 and the detector mode.
        config.msc.mid = {c.thresholdDb, c.ratio, 5.0, 80.0, c.makeupDb, true, 0.0, c.detectorMode};
        auto engine = runningEngine(config, 4);
        const float level = static_cast<float>(std::pow(10.0, c.levelDb / 20.0));
        // With equal left and right, all the level is mid.
        std::vector<float> input(kFrames * 200 * 4, level);   // L = R: all mid, no side
        // Channel 3 is held at 0.7, loud enough to go over the threshold if it were processed, to
        // show that channels beyond the first two pass unchanged.
        for (std::size_t f = 0; f < kFrames * 200; ++f) input[f * 4 + 3] = 0.7f;
        const auto output = render(*engine, input);
        const std::size_t last = output.size() - 4;
        EXPECT_NEAR(toDb(output[last]), c.expectedDb, 0.01);
        EXPECT_NEAR(toDb(output[last + 1]), c.expectedDb, 0.01);
        // Channels 2 and 3 must match exactly, not just within rounding.
        EXPECT_EQ(maxDifference(output, input, 4, 2), 0.0);
        EXPECT_EQ(maxDifference(output, input, 4, 3), 0.0);
    }
}

TEST(Msc, SideOnlyReducesAWideSignalAndLeavesMonoMaterialAlone) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.msc.mid.enabled = false;
    // Side threshold -40, ratio 10, half enabled, peak detector.
    config.msc.side = {-40.0, 10.0, 1.0, 50.0, 0.0, true, 0.0, 0};

    auto engine = runningEngine(config);
    const auto mono = monoMaterial(pinkNoise(0.9, kFrames * 20, 1, 12));
    const auto output = render(*engine, mono);
    // Mono material has no side, so the side half never reduces anything and the output is exactly
    // the input.
    EXPECT_EQ(maxDifference(output, mono, 2, 0), 0.0);
    EXPECT_EQ(maxDifference(output, mono, 2, 1), 0.0);
    EXPECT_FLOAT_EQ(engine->state->msc.mscSideGain, 1.0f);

    // Left and right in opposite phase: all side, loud, and reduced by the side half alone.
    auto wide = sine(1000.0, 0.5, kRate, kFrames * 40, 2);
    // Right is minus left: the mid is zero and all the level is side.
    for (std::size_t f = 0; f < wide.size() / 2; ++f) wide[2 * f + 1] = -wide[2 * f];
    const auto squeezed = render(*engine, wide);
    // RMS from frame 5120 onward (after 20 blocks) must be more than 10 dB lower.
    EXPECT_LT(toDb(rms(squeezed, 2, 0, kFrames * 20) / rms(wide, 2, 0, kFrames * 20)), -10.0);
    EXPECT_LT(engine->state->msc.mscSideGain, 0.5f);
    // The mid half is off, so its gain minimum stays neutral.
    EXPECT_FLOAT_EQ(engine->state->msc.mscMidGain, 1.0f);
}

TEST(Msc, MonoInputIsNotProcessedAndSaysSo) {
    platform::ScopedFlushToZero ftz;
    LogRecorder log({"vantorel.engine"});
    EngineConfig config;
    // A -60 dB threshold would compress any of this noise, so an exactly equal output shows that
    // the stage did not run at all.
    config.msc.mid.threshold_db = -60.0;
    auto engine = runningEngine(config, 1);
    const auto input = pinkNoise(0.9, kFrames * 8, 1, 13);
    const auto output = render(*engine, input);
    EXPECT_EQ(maxDifference(output, input, 1, 0), 0.0);
    EXPECT_TRUE(log.has("vantorel.engine", Poco::Message::PRIO_INFORMATION,
                        "VantorelEngine: M/S Compressor disabled (mono input)"));
}

TEST(Msc, ActivationLines) {
    struct Case {
        bool enabled, midOn, sideOn;
        const char* line;
    };
    // The lines show the default halves: mid at -18 dB, 3:1, 5/80 ms; side at -18 dB, 2:1, 10/150
    // ms. A half that is switched off is marked BYPASS.
    const Case cases[] = {
        {true, true, false,
         "VantorelEngine: M/S Compressor active, Mid: thr=-18.0 dB ratio=3.0:1 atk=5.0 / rel=80 ms makeup=0.0 dB (on), "
         "Side: thr=-18.0 dB ratio=2.0:1 atk=10.0 / rel=150 ms makeup=0.0 dB (BYPASS)"},
        {true, false, true,
         "VantorelEngine: M/S Compressor active, Mid: thr=-18.0 dB ratio=3.0:1 atk=5.0 / rel=80 ms makeup=0.0 dB "
         "(BYPASS), Side: thr=-18.0 dB ratio=2.0:1 atk=10.0 / rel=150 ms makeup=0.0 dB (on)"},
        {false, true, true, "VantorelEngine: M/S Compressor disabled"},
    };
    for (const Case& c : cases) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.msc.enabled = c.enabled;
        config.msc.mid.enabled = c.midOn;
        config.msc.side.enabled = c.sideOn;
        // Two channels, because with mono the stage logs a different, mono-specific line.
        config.channels = 2;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

TEST(Msc, HalfSwitchClearsItsPeakDetectorModeAlsoItsMeanSquareAndTheStageComesBackCleared) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    auto wide = pinkNoise(0.9, kFrames * 8, 2, 14);
    MscState& s = engine->state->msc;
    // Renders the wide noise again and requires both halves' envelopes to be nonzero, so each
    // clear that follows can be seen.
    auto primed = [&] {
        render(*engine, wide);
        ASSERT_GT(s.mid.peakEnvelope, 0.0f);
        ASSERT_GT(s.side.peakEnvelope, 0.0f);
        ASSERT_GT(s.mid.meanSquare, 0.0f);
        ASSERT_GT(s.side.meanSquare, 0.0f);
    };

    primed();
    const float sideSquare = s.side.meanSquare;
    const float midPeak = s.mid.peakEnvelope;
    // Index 1 is the side half.
    engine->setMscSideParam(1, "enabled", 0.0);
    // The mirror changes as soon as the setter is called; the envelopes wait for the service call.
    EXPECT_EQ(s.sideOnMirror, 0);
    serviceMscRequests(*engine->state, engine->config);
    EXPECT_EQ(s.side.peakEnvelope, 0.0f);
    // Switching a half off clears its peak envelope but keeps its mean square. The other half is
    // not affected.
    EXPECT_EQ(s.side.meanSquare, sideSquare);
    EXPECT_EQ(s.mid.peakEnvelope, midPeak);
    engine->setMscSideParam(1, "enabled", 1.0);

    primed();
    const float midSquare = s.mid.meanSquare;
    const float sidePeak = s.side.peakEnvelope;
    // 2.7 is stored as mode 2. A mode change clears the mean square as well as the peak envelope.
    engine->setMscSideParam(0, "detector_mode", 2.7);
    EXPECT_EQ(s.mid.detectorMode, 2);
    serviceMscRequests(*engine->state, engine->config);
    EXPECT_EQ(s.mid.peakEnvelope, 0.0f);
    EXPECT_EQ(s.mid.meanSquare, 0.0f);
    EXPECT_EQ(s.side.peakEnvelope, sidePeak);
    // The mean square was nonzero before the service call, so the zero read earlier comes from a
    // real clear.
    EXPECT_NE(midSquare, 0.0f);

    // A stage switched off comes back with both peak envelopes cleared and the mean squares kept: the clear
    // is served in the block it comes back in, before it runs (the block it fades out in still runs it).
    primed();
    engine->setStageEnabled("msc", false);
    // kFrames stereo frames make one block: the fade-out block, which still runs the stage.
    render(*engine, std::vector<float>(wide.begin(), wide.begin() + kFrames * 2));
    const float keptSquare = s.side.meanSquare;
    ASSERT_GT(s.mid.peakEnvelope, 0.0f);
    engine->setStageEnabled("msc", true);
    // Puts the stage in the resuming state, as the chain does when a stage comes back, so that the
    // service call clears both peak envelopes.
    engine->state->stageRun[kFadeMsc] = StageRun::Resuming;
    serviceMscRequests(*engine->state, engine->config);
    EXPECT_EQ(s.mid.peakEnvelope, 0.0f);
    EXPECT_EQ(s.side.peakEnvelope, 0.0f);
    EXPECT_EQ(s.side.meanSquare, keptSquare);
}

TEST(Msc, DesignFollowsTheSetters) {
    auto engine = runningEngine(EngineConfig{});
    // Slope is 1 - 1/1.0001 = 0.0001/1.0001.
    engine->setMscSideParam(1, "ratio", 0.5);        // clamped to 1, designed as 1.0001
    engine->setMscSideParam(1, "threshold_db", -30.0);
    // Index 0 is the mid half; its prog of 3 is clamped to 1.
    engine->setMscSideParam(0, "prog", 3.0);
    const MscState& s = engine->state->msc;
    EXPECT_NEAR(s.side.slope, 0.0001 / 1.0001, 1e-12);
    EXPECT_DOUBLE_EQ(s.side.threshold, dbToLinear(-30.0));
    EXPECT_DOUBLE_EQ(s.mid.prog, 1.0);
    // Setting the side threshold leaves the mid threshold at its default of -18 dB.
    EXPECT_DOUBLE_EQ(s.mid.threshold, dbToLinear(-18.0));
}

// The mean square runs with the 30 ms time the multiband start sets even while that stage is off: one
// block of a DC step reads sqrt(1 - c^256) of the level, where an unset coefficient would read it all.
TEST(Msc, RmsDetectorWorksWithTheMultibandCompressorOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.mbc.enabled = false;
    config.msc.mid.detector_mode = 1;
    auto engine = runningEngine(config);
    // A 30 ms time gives 1/0.03 ≈ 33.33 per second, so the coefficient is exp(-33.33/48000).
    EXPECT_DOUBLE_EQ(engine->state->mbc.rmsCoefficient, std::exp(-33.333333333333336 / kRate));
    // One block, 256 stereo frames, of a 0.5 DC step starting from a zero mean square.
    render(*engine, std::vector<float>(kFrames * 2, 0.5f));
    const double c = engine->state->mbc.rmsCoefficient;
    // After 256 steps the mean square is 0.25·(1 - c^256). With c^256 = exp(-256/1440) ≈ 0.837,
    // the level is 0.5·sqrt(0.163) ≈ 0.202.
    EXPECT_NEAR(engine->state->msc.mscMidLevel, 0.5 * std::sqrt(1.0 - std::pow(c, 256)), 1e-4);
}

TEST(Msc, LevelMaximaAreStoredEveryBlockGainMinimaSkipDryRunsAndNothingAllocates) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    // Program-dependent ratio and the auto detector on the side half.
    config.msc.side.prog = 0.8;
    config.msc.side.detector_mode = 2;
    auto engine = runningEngine(config);
    const auto loud = pinkNoise(0.9, kFrames, 2, 15);
    std::vector<float> output(loud.size());
    MscState& s = engine->state->msc;
    {
        AllocationCounter counter;
        // Twenty dry-run blocks allocate nothing; they store the levels but leave both gain minima
        // at 1.
        for (int i = 0; i < 20; ++i) processChain(*engine, output.data(), loud.data(), kFrames, true);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_GT(s.mscMidLevel, 0.05f);
    EXPECT_GT(s.mscSideLevel, 0.05f);
    EXPECT_EQ(s.mscMidGain, 1.0f);
    EXPECT_EQ(s.mscSideGain, 1.0f);
    {
        AllocationCounter counter;
        // One real block allocates nothing and stores gain minima below 1 for both halves.
        processChain(*engine, output.data(), loud.data(), kFrames, false);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_LT(s.mscMidGain, 1.0f);
    EXPECT_LT(s.mscSideGain, 1.0f);

    // With true, the readout reports the reductions and levels, and resets the stored gains to 1
    // and the levels to 0.
    const MscMeterReadout readout = takeMscMeters(s, true);
    EXPECT_GT(readout.midGainReductionDb, 0.0);
    EXPECT_GT(readout.sideGainReductionDb, 0.0);
    EXPECT_GT(readout.midLevelDb, -100.0);
    EXPECT_GT(readout.sideLevelDb, -100.0);
    EXPECT_EQ(s.mscMidGain, 1.0f);
    EXPECT_EQ(s.mscSideLevel, 0.0f);
}

} // namespace msc_test
} // namespace
