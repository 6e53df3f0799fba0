// The multiband compressor: the transparent split, the static curve, density, detectors, splits and
// band count, band resets, solo, the switch-off reset, meters and the activation line.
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
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace {
namespace mbc_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// kRate is the rate the reference crossover, the split designs and the sines are built with, so
// comparing them with the stage's output depends on the engine running at that same rate; kFrames
// is the block length for preparation and rendering.
constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

// Takes a copy of the base config and forces the channel count and the multiband switch on, so
// each test sets only what differs. prepareOffline must run before the first render.
std::unique_ptr<VantorelEngine> runningEngine(const EngineConfig& base, uint32_t channels = 2) {
    EngineConfig config = base;
    config.channels = channels;
    config.mbc.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// Renders the whole interleaved buffer in kFrames blocks. dryRun is passed through: in a dry run
// the level maxima are still stored but the gain minima are not.
std::vector<float> render(VantorelEngine& engine, const std::vector<float>& input, bool dryRun = false) {
    return renderChain(engine, input, kFrames, dryRun);
}

// Constant interleaved buffer of frames × channels samples, all at level.
std::vector<float> dc(float level, std::size_t frames, unsigned channels) {
    return std::vector<float>(frames * channels, level);
}

// Largest absolute per-sample difference, worked out in double. It walks a's indices, so b must be
// at least as long as a.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double largest = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(double(a[i]) - b[i]));
    return largest;
}

// One band of the subtractive crossover, computed here independently of the stage: the remainder
// after the low-passes below it, through its own low-pass (the top band is the remainder).
std::vector<float> crossoverBand(const std::vector<float>& input, unsigned channels, unsigned channel,
                                 const MbcParams& params, int band) {
    // The same 3..9 clamp the stage applies to band_count, so n bands use n - 1 low-passes. For
    // example, band_count 2 gives 3 bands and 2 splits.
    const int n = std::clamp(params.band_count, 3, 9);
    // Eight filters are enough for the largest case, nine bands. Only the first n - 1 are designed
    // and used.
    Biquad lowpass[8];
    // New filters on each call start with empty memory, which matches a freshly prepared engine.
    for (int l = 0; l < n - 1; ++l) designOnePoleLowpass(lowpass[l], kRate, params.splits[l]);
    std::vector<float> out(input.size() / channels);
    for (std::size_t f = 0; f < out.size(); ++f) {
        // r holds the part of this frame not yet given to a lower band. It starts as the full
        // input sample of the chosen channel.
        float r = input[f * channels + channel];
        float mine = 0.0f;
        // Low-pass l filters what the lower bands left; its output is band l and is taken off r.
        // Because every band is subtracted out, the bands plus the final remainder add back to the
        // input exactly.
        for (int l = 0; l < n - 1; ++l) {
            const float b = static_cast<float>(lowpass[l].process(r, 0));
            if (l == band) mine = b;
            r -= b;
        }
        // The top band is whatever remains after all n - 1 low-passes. Any lower band is the
        // low-pass output recorded for it.
        out[f] = band == n - 1 ? r : mine;
    }
    return out;
}

} // namespace

TEST(Mbc, BelowTheThresholdTheOutputEqualsTheInput) {
    platform::ScopedFlushToZero ftz;
    // Covers the smallest, a middle and the largest band count, and mono, stereo and 8-channel
    // streams.
    for (const int bands : {3, 5, 9}) {
        for (const uint32_t channels : {1u, 2u, 8u}) {
            SCOPED_TRACE(testing::Message() << bands << " bands, " << channels << " channels");
            EngineConfig config;
            config.mbc.band_count = bands;
            auto engine = runningEngine(config, channels);
            // About -40 dBFS peak: every band stays below the lowest default threshold.
            const auto input = pinkNoise(0.01, kFrames * 40, channels, 7);
            // Below threshold nothing is compressed and the subtractive split sums back to its
            // input, so only float rounding is left. This assumes the default makeup leaves the
            // level unchanged.
            EXPECT_LT(maxDifference(render(*engine, input), input), 1e-6);
        }
    }
}

TEST(Mbc, StaticCurveOnADcLevel) {
    // DC settles entirely in band 0 (the lowest low-pass passes it, every remainder is 0).
    struct Case {
        const char* what;
        int detectorMode;
        double thresholdDb, ratio, makeupDb, density;
        double levelDb, expectedDb;
    };
    // Worked numbers: -20 dB is 10 over -30, and 2:1 keeps half the excess, giving -25. With auto:
    // 12 over -32 at 4:1 keeps 3, giving -29, then +3 makeup gives -26. Density 0.5 moves the
    // threshold to -30 and halves the 10 dB excess, and the makeup gives those 5 dB back. Ratio 1
    // at a -40 threshold removes 20·(1 - 1/1.0001) dB.
    const Case cases[] = {
        {"peak, 10 dB over at 2:1", 0, -30.0, 2.0, 0.0, 0.0, -20.0, -25.0},
        {"rms, 10 dB over at 2:1", 1, -30.0, 2.0, 0.0, 0.0, -20.0, -25.0},
        {"auto, 12 dB over at 4:1 with makeup", 2, -32.0, 4.0, 3.0, 0.0, -20.0, -20.0 - 9.0 + 3.0},
        {"below the threshold with makeup", 0, -10.0, 4.0, -6.0, 0.0, -20.0, -26.0},
        // Density 1 lowers -20 dB to -40 dB: 20 dB over at 2:1 is -10 dB, the makeup rises by 10 dB.
        {"density 1", 0, -20.0, 2.0, 0.0, 1.0, -20.0, -20.0},
        {"density 0.5", 0, -20.0, 2.0, 0.0, 0.5, -20.0, -20.0 - 5.0 + 5.0},
        {"ratio 1 is designed as 1.0001", 0, -40.0, 1.0, 0.0, 0.0, -20.0, -20.0 * 1.0 - 20.0 * (0.0001 / 1.0001)},
    };
    platform::ScopedFlushToZero ftz;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig config;
        config.mbc.bands[0].detector_mode = c.detectorMode;
        config.mbc.bands[0].threshold_db = c.thresholdDb;
        config.mbc.bands[0].ratio = c.ratio;
        config.mbc.bands[0].makeup_db = c.makeupDb;
        config.mbc.density = c.density;
        auto engine = runningEngine(config, 2);
        // Converts dB to linear amplitude; -20 dB gives 0.1.
        const float level = static_cast<float>(std::pow(10.0, c.levelDb / 20.0));
        // 375 × 256 = 96000 frames, which is 2 s at 48 kHz. That is long enough for the detector
        // and the DC path through band 0 to settle.
        const auto output = render(*engine, dc(level, kFrames * 375, 2));   // 2 s
        // Index of the last stereo frame; both of its channels are checked against the static
        // curve.
        const std::size_t last = output.size() - 2;
        EXPECT_NEAR(toDb(output[last]), c.expectedDb, 0.01);
        EXPECT_NEAR(toDb(output[last + 1]), c.expectedDb, 0.01);
    }
}

TEST(Mbc, DensityIsDesignedIntoThresholdAndMakeup) {
    EngineConfig config;
    config.mbc.bands[4].threshold_db = -20.0;
    config.mbc.bands[4].ratio = 2.0;
    config.mbc.bands[4].makeup_db = 1.0;
    config.mbc.density = 1.0;
    auto engine = runningEngine(config);
    const MbcState& s = engine->state->mbc;
    // Density 1 moves the threshold 20 dB down, from -20 to -40. Ratio 2 gives slope 1 - 1/2 =
    // 0.5. The makeup of 1 dB rises by 20 × 0.5 = 10, to 11 dB.
    EXPECT_DOUBLE_EQ(s.threshold[4], dbToLinear(-40.0));
    EXPECT_DOUBLE_EQ(s.slope[4], 0.5);
    EXPECT_DOUBLE_EQ(s.makeup[4], dbToLinear(11.0));

    // A density change while running designs every band again.
    EXPECT_FALSE(engine->setMbcParam("density", 0.0));
    EXPECT_DOUBLE_EQ(s.threshold[4], dbToLinear(-20.0));
    EXPECT_DOUBLE_EQ(s.makeup[4], dbToLinear(1.0));
    // Band 0 is not configured here; its default threshold, -19.4 dB, shows that the redesign
    // reached every band, not only band 4.
    EXPECT_DOUBLE_EQ(s.threshold[0], dbToLinear(-19.4));
    // prog is copied, clamped, without a design.
    EXPECT_FALSE(engine->setMbcParam("prog", 2.0));
    EXPECT_DOUBLE_EQ(s.prog, 1.0);
}

TEST(Mbc, LevelOfSilence) {
    // RMS mode reports sqrt(0 + 1e-12); the peak detector's level is floored at 1e-9.
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.mbc.bands[0].detector_mode = 1;
    config.mbc.bands[1].detector_mode = 0;
    config.mbc.bands[2].detector_mode = 2;
    auto engine = runningEngine(config);
    render(*engine, dc(0.0f, kFrames, 2));
    const MbcState& s = engine->state->mbc;
    // RMS reports sqrt(1e-12) = 1e-6 on silence. The auto mode in band 2 shows the same 1e-9 floor
    // as peak mode.
    EXPECT_FLOAT_EQ(s.mbcLevel[0], 1e-6f);
    EXPECT_FLOAT_EQ(s.mbcLevel[1], 1e-9f);
    EXPECT_FLOAT_EQ(s.mbcLevel[2], 1e-9f);
    // Silence never goes over a threshold, so band 0's gain minimum stays at the neutral 1.
    EXPECT_FLOAT_EQ(s.mbcGain[0], 1.0f);
}

TEST(Mbc, SplitSetterPushesNeighboursAndRedesignsTheCrossover) {
    auto engine = runningEngine(EngineConfig{});
    const MbcParams& p = engine->config.mbc;

    // Returns true because 100 Hz is below the default split 0 and split 1, so both have to move.
    // Each is pushed to keep a factor of 1.05 below the next: 100/1.05 ≈ 95.24 and 95.24/1.05 ≈
    // 90.70.
    EXPECT_TRUE(engine->setMbcParam("split2", 100.0));
    EXPECT_DOUBLE_EQ(p.splits[2], 100.0);
    EXPECT_NEAR(p.splits[1], 100.0 / 1.05, 1e-9);
    EXPECT_NEAR(p.splits[0], 100.0 / 1.05 / 1.05, 1e-9);
    // The split above, at 4000 Hz, is already higher than 100, so it is left where it is.
    EXPECT_DOUBLE_EQ(p.splits[3], 4000.0);
    // The reference low-pass designed at 100 Hz must match split 2's coefficients in the state, so
    // the crossover is redesigned as soon as the setter returns.
    Biquad expected;
    designOnePoleLowpass(expected, kRate, 100.0);
    EXPECT_DOUBLE_EQ(engine->state->mbc.splits[2].b0, expected.b0);
    EXPECT_DOUBLE_EQ(engine->state->mbc.splits[2].a1, expected.a1);

    // No neighbour has to move: false.
    EXPECT_FALSE(engine->setMbcParam("split7", 15000.0));
    // Neither "band_count" nor near-miss keys are setter keys.
    EXPECT_FALSE(engine->setMbcParam("band_count", 4.0));
    // The default config has nine bands. band_count cannot be changed through this setter.
    EXPECT_EQ(p.band_count, 9);
    // Split keys stop at split7, and key matching is case-sensitive. The check at 190 confirms
    // that neither call moved split 1.
    EXPECT_FALSE(engine->setMbcParam("split8", 500.0));
    EXPECT_FALSE(engine->setMbcParam("Split1", 500.0));
    EXPECT_NEAR(p.splits[1], 100.0 / 1.05, 1e-9);
}

TEST(Mbc, BandCountIsClampedToThreeThroughNine) {
    struct Case {
        int32_t configured, used;
    };
    // Values below the range, inside it and above it. The configured value stays in the config
    // record; only the state uses the clamped count.
    for (const Case c : {Case{2, 3}, Case{-5, 3}, Case{3, 3}, Case{6, 6}, Case{12, 9}}) {
        SCOPED_TRACE(c.configured);
        EngineConfig config;
        config.mbc.band_count = c.configured;
        auto engine = runningEngine(config);
        const MbcState& s = engine->state->mbc;
        EXPECT_EQ(s.bandCount, c.used);
        EXPECT_EQ(engine->config.mbc.band_count, c.configured);   // the record keeps what was configured
        for (int i = 0; i < kMbcSplitCount; ++i) {
            const bool designed = i < c.used - 1;
            // A designed split has b0 different from 1.0. The splits that are not used keep b0 at
            // 1.0.
            EXPECT_EQ(s.splits[i].b0 != 1.0, designed) << "split " << i;
        }
    }
}

TEST(Mbc, ThreeBandsTopBandIsEverythingAboveSplitOne) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    // 2 is clamped to 3, so band 2 is the top band: everything above split 1.
    config.mbc.band_count = 2;
    // A 0 dB threshold on every band keeps the soloed band uncompressed, so it can be compared
    // sample by sample with the reference.
    for (MbcBand& b : config.mbc.bands) b.threshold_db = 0.0;
    auto engine = runningEngine(config);
    // Solo is set directly in the state; the output then carries only band 2.
    engine->state->mbc.soloBand = 2;
    const auto input = pinkNoise(0.5, kFrames * 8, 2, 3);
    const auto output = render(*engine, input);
    const auto expected = crossoverBand(input, 2, 1, engine->config.mbc, 2);
    // Compares channel 1 of the output with the reference computed for channel 1.
    for (std::size_t f = 0; f < expected.size(); ++f) ASSERT_NEAR(output[f * 2 + 1], expected[f], 1e-6) << f;
}

TEST(Mbc, ModeOrSwitchChangeResetsOnlyThatBand) {
    platform::ScopedFlushToZero ftz;
    for (const char* key : {"detector_mode", "enabled"}) {
        SCOPED_TRACE(key);
        auto engine = runningEngine(EngineConfig{});
        render(*engine, pinkNoise(0.8, kFrames * 8, 2, 4));
        MbcState& s = engine->state->mbc;
        // Every band must be primed before the reset, or a zero after the reset would prove
        // nothing.
        for (int m = 0; m < kMbcMaxBands; ++m) ASSERT_GT(s.peakEnvelope[m][1], 0.0f) << m;
        const float keptPeak = s.peakEnvelope[2][1];
        const float keptSquare = s.meanSquare[2][0];

        // Switches band 3 off for "enabled", or changes it to rms (mode 1) for "detector_mode".
        engine->setMbcBandParam(3, key, std::string(key) == "enabled" ? 0.0 : 1.0);
        // The audio thread owns the envelopes: nothing changes before its next block starts.
        EXPECT_GT(s.peakEnvelope[3][0], 0.0f);
        // Handles the pending request the way the audio thread does at the start of a block.
        serviceMbcRequests(*engine->state, engine->config);
        // All 8 channel slots of band 3 are cleared, not only the two channels in use.
        for (unsigned c = 0; c < 8; ++c) {
            EXPECT_EQ(s.peakEnvelope[3][c], 0.0f);
            EXPECT_EQ(s.meanSquare[3][c], 0.0f);
        }
        // Band 2's peak and mean square must be unchanged bit for bit.
        EXPECT_EQ(s.peakEnvelope[2][1], keptPeak);
        EXPECT_EQ(s.meanSquare[2][0], keptSquare);
        if (std::string(key) == "enabled") {
            EXPECT_EQ(s.bandEnabledMirror[3], 0);
        } else {
            EXPECT_EQ(s.detectorMode[3], 1);
        }
    }
}

TEST(Mbc, SoloGivesTheCompressedBandWithMakeupOrTheUnprocessedBand) {
    platform::ScopedFlushToZero ftz;
    const auto input = pinkNoise(0.8, kFrames * 16, 2, 9);
    struct Case {
        const char* what;
        bool enabled;
        double thresholdDb;
        double expectedGain;   // against the unprocessed band; 0: compressed, checked below
    };
    const Case cases[] = {
        {"enabled, never over the threshold: makeup only", true, 0.0, dbToLinear(6.0)},
        {"disabled: the band as split, no makeup", false, -60.0, 1.0},
        {"enabled and compressing", true, -60.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig config;
        config.mbc.bands[3].enabled = c.enabled;
        config.mbc.bands[3].threshold_db = c.thresholdDb;
        config.mbc.bands[3].ratio = 10.0;
        config.mbc.bands[3].makeup_db = 6.0;
        auto engine = runningEngine(config);
        engine->state->mbc.soloBand = 3;
        const auto output = render(*engine, input);
        // Reference for channel 0, band 3, built from the split frequencies the engine ended up
        // with.
        const auto band = crossoverBand(input, 2, 0, engine->config.mbc, 3);
        if (c.expectedGain > 0.0) {
            for (std::size_t f = 0; f < band.size(); ++f)
                ASSERT_NEAR(output[f * 2], band[f] * c.expectedGain, 1e-6) << f;
        } else {
            double out = 0.0, in = 0.0;
            // Sums energy over the second half only, so the attack from a zero envelope is left
            // out.
            for (std::size_t f = band.size() / 2; f < band.size(); ++f) {
                out += double(output[f * 2]) * output[f * 2];
                in += double(band[f]) * band[f];
            }
            // -60 dB at 10:1 takes off far more than the 6 dB of makeup gives back.
            EXPECT_LT(10.0 * std::log10(out / in), -10.0);
        }
    }
}

TEST(Mbc, SwitchedOffWhileRunningItComesBackWithSplitMemoriesAndPeaksClearedButMeanSquaresKept) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    render(*engine, pinkNoise(0.8, kFrames * 8, 2, 5));
    MbcState& s = engine->state->mbc;

    // After the switch-off, the next block fades the stage out and still runs it once.
    engine->setStageEnabled("mbc", false);
    render(*engine, pinkNoise(0.8, kFrames, 2, 6));   // the block it fades out in, the stage running once more
    float squares[kMbcMaxBands][8];
    // Takes a snapshot of the mean squares after the fade-out block. They must come back unchanged
    // after the clear.
    std::copy(&s.meanSquare[0][0], &s.meanSquare[0][0] + kMbcMaxBands * 8, &squares[0][0]);
    const double split = s.splits[0].z1[0];
    ASSERT_NE(split, 0.0);
    // While the stage is off, neither the split memories nor the envelopes change.
    render(*engine, pinkNoise(0.8, kFrames * 2, 2, 7));   // off: nothing runs, nothing is cleared yet
    EXPECT_EQ(s.splits[0].z1[0], split);

    // The clear is served in the block the stage comes back in, before it runs.
    engine->setStageEnabled("mbc", true);
    // Puts the stage in the state the chain gives a returning stage, so that the service call
    // performs the clear.
    engine->state->stageRun[kFadeMbc] = StageRun::Resuming;
    serviceMbcRequests(*engine->state, engine->config);

    for (const Biquad& split : s.splits)
        for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(split.z1[c], 0.0);
    for (int m = 0; m < kMbcMaxBands; ++m)
        for (unsigned c = 0; c < 8; ++c) {
            EXPECT_EQ(s.peakEnvelope[m][c], 0.0f);
            // Mean squares must be bit-equal to the snapshot, while the peak envelopes read zero.
            EXPECT_EQ(s.meanSquare[m][c], squares[m][c]);
        }
}

TEST(Mbc, LevelMaximaAreStoredEveryBlockGainMinimaSkipDryRuns) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    MbcState& s = engine->state->mbc;
    const auto loud = pinkNoise(0.9, kFrames, 2, 8);
    // Dry run: the level maximum is stored, but every gain minimum stays at the neutral 1.
    render(*engine, loud, true);
    EXPECT_GT(s.mbcLevel[0], 0.01f);
    for (int m = 0; m < kMbcMaxBands; ++m) EXPECT_EQ(s.mbcGain[m], 1.0f) << m;

    render(*engine, loud, false);
    EXPECT_LT(s.mbcGain[0], 1.0f);
    // The maximum holds until the meters tick takes it; the next block starts from the neutral value.
    render(*engine, dc(0.0f, kFrames * 200, 2));
    EXPECT_GT(s.mbcLevel[0], 0.01f);
    // Takes the level and puts 0 back, as the meters tick does. One silent block afterwards leaves
    // only a small level.
    atomicTake(s.mbcLevel[0], 0.0f);
    render(*engine, dc(0.0f, kFrames, 2));
    EXPECT_LT(s.mbcLevel[0], 1e-3f);

    // The meters tick's readings take every band's meters and put back the neutral values.
    render(*engine, loud);
    // With true, the readout gives per-band levels and gain reduction, and every band's stored
    // meters go back to gain 1 and level 0.
    const MbcMeterReadout readout = takeMbcMeters(s, true);
    for (int m = 0; m < kMbcMaxBands; ++m) {
        EXPECT_EQ(s.mbcGain[m], 1.0f);
        EXPECT_EQ(s.mbcLevel[m], 0.0f);
        EXPECT_GT(readout.levelDb[m], -100.0) << m;
    }
    EXPECT_GT(readout.gainReductionDb[0], 0.0);
    render(*engine, loud);
    // With false, the readout shows 0 dB of reduction and a -100 dB level, but the stored gain is
    // still reset to 1.
    const MbcMeterReadout off = takeMbcMeters(s, false);
    EXPECT_EQ(off.gainReductionDb[0], 0.0);
    EXPECT_EQ(off.levelDb[0], -100.0);
    EXPECT_EQ(s.mbcGain[0], 1.0f);
}

TEST(Mbc, ActivationLines) {
    LogRecorder log({"vantorel.engine"});
    EngineConfig config;
    config.mbc.band_count = 5;
    config.mbc.density = 0.25;
    // 120.7 Hz appears as 120 in the logged line.
    config.mbc.splits[0] = 120.7;
    // Nine modes are given, but only the first five appear in the line, since five bands are used.
    const int32_t modes[] = {0, 1, 2, 0, 1, 2, 2, 2, 2};
    for (int m = 0; m < kMbcMaxBands; ++m) config.mbc.bands[m].detector_mode = modes[m];
    // The engine is thrown away at once; the line is logged while the engine is constructed and
    // prepared.
    runningEngine(config);
    const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "VantorelEngine: Multiband Compressor active, 5 bands, splits @ 120 / 400 / 1500 / 4000 Hz, "
                        "density=0.25, det modes=P/R/A/P/R (P=peak / R=rms / A=auto)"),
              lines.end());

    log.clear();
    // The default config leaves the multiband stage off, so the line says it is disabled.
    auto engine = std::make_unique<VantorelEngine>(EngineConfig{});
    engine->prepareOffline(kFrames);
    const auto off = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(std::find(off.begin(), off.end(), "VantorelEngine: Multiband Compressor disabled"), off.end());
}

// The bands' sum with nothing compressed, measured with sines from 20 Hz to 20 kHz: the subtractive
// split rebuilds its input, so the response is flat at every split setting. The deviations are printed.
TEST(Mbc, CrossoverSumIsFlatFrom20HzTo20kHz) {
    platform::ScopedFlushToZero ftz;
    // Includes splits packed at 1.05 steps just above 20 Hz, the same kind of packing near 1 kHz
    // with the top split at 21600 Hz, and two spread-out settings.
    const std::array<double, 8> settings[] = {
        {120, 400, 1500, 4000, 7000, 9500, 11500, 13500},
        {20, 21, 22.05, 23.2, 24.4, 25.6, 26.9, 28.2},
        {60, 250, 800, 2500, 5000, 8000, 12000, 16000},
        {1000, 1050, 1102.5, 1157.6, 1215.5, 1276.3, 1340.1, 21600},
    };
    for (const auto& splits : settings) {
        EngineConfig config;
        config.mbc.splits = splits;
        // A 0 dB threshold keeps every band from compressing, so the bands should simply add back
        // to the input.
        for (MbcBand& b : config.mbc.bands) b.threshold_db = 0.0;
        auto engine = runningEngine(config);
        double worstDb = 0.0;
        // Steps in third octaves, 20 × 2^(n/3) up to 20 kHz. The same engine, with its state
        // carried over, renders every tone.
        for (double hz = 20.0; hz <= 20000.0; hz *= std::pow(2.0, 1.0 / 3.0)) {
            const auto input = sine(hz, 0.5, kRate, kFrames * 40, 2);
            const auto output = render(*engine, input);
            // The amplitude is measured only from frame 5120 onward (20 blocks), after the
            // start-up of each tone.
            const std::size_t settled = kFrames * 20;
            const double gainDb =
                toDb(toneAmplitude(output, 2, 0, hz, kRate, settled) / toneAmplitude(input, 2, 0, hz, kRate, settled));
            worstDb = std::max(worstDb, std::fabs(gainDb));
        }
        std::cout << "crossover sum, splits " << splits[0] << " .. " << splits[7]
                  << " Hz: largest deviation 20 Hz - 20 kHz " << worstDb << " dB\n";
        EXPECT_LT(worstDb, 0.001);
    }
}

TEST(Mbc, BlocksAllocateNothing) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    // Uses a nonzero prog and all three detector modes, so those code paths are covered by the
    // allocation count too.
    config.mbc.prog = 0.5;
    config.mbc.bands[1].detector_mode = 1;
    config.mbc.bands[2].detector_mode = 2;
    auto engine = runningEngine(config);
    const auto input = pinkNoise(0.9, kFrames, 2, 2);
    std::vector<float> output(input.size());
    AllocationCounter counter;
    for (int block = 0; block < 200; ++block)
        processChain(*engine, output.data(), input.data(), kFrames, block % 10 == 0);
    EXPECT_EQ(counter.count(), 0u);
}

// Channels run two at a time where they can and alone otherwise; a channel must come out the same
// either way, in every detector mode and with the program-dependent ratio.
TEST(Mbc, AChannelComesOutTheSameInAPairAndAlone) {
    platform::ScopedFlushToZero ftz;
    const auto noise = pinkNoise(0.9, kFrames * 24, 1, 21);
    for (const double prog : {0.0, 0.7}) {
        for (const int mode : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << "prog " << prog << ", mode " << mode);
            EngineConfig config;
            config.mbc.prog = prog;
            for (MbcBand& b : config.mbc.bands) b.detector_mode = mode;
            // One band switched off and one band with makeup, so those paths are compared between
            // the pair and single-channel runs as well.
            config.mbc.bands[4].enabled = false;
            config.mbc.bands[2].makeup_db = 4.0;
            auto alone = runningEngine(config, 1);
            auto triple = runningEngine(config, 3);   // channels 0 and 1 as a pair, channel 2 alone
            std::vector<float> three(noise.size() * 3);
            for (std::size_t f = 0; f < noise.size(); ++f) three[3 * f] = three[3 * f + 1] = three[3 * f + 2] = noise[f];
            const auto single = render(*alone, noise);
            const auto grouped = render(*triple, three);
            for (std::size_t f = 0; f < noise.size(); ++f) {
                // Exact equality: a channel run as part of a pair must give the same floats as
                // when run alone.
                ASSERT_EQ(grouped[3 * f], single[f]) << f;
                ASSERT_EQ(grouped[3 * f + 1], single[f]) << f;
                ASSERT_EQ(grouped[3 * f + 2], single[f]) << f;
            }
            for (int m = 0; m < kMbcMaxBands; ++m) {
                EXPECT_EQ(triple->state->mbc.mbcLevel[m], alone->state->mbc.mbcLevel[m]);
                EXPECT_EQ(triple->state->mbc.mbcGain[m], alone->state->mbc.mbcGain[m]);
                // Channel 1 of the pair must hold the same detector state as the single engine's
                // channel 0.
                EXPECT_EQ(triple->state->mbc.peakEnvelope[m][1], alone->state->mbc.peakEnvelope[m][0]);
                EXPECT_EQ(triple->state->mbc.meanSquare[m][1], alone->state->mbc.meanSquare[m][0]);
            }
        }
    }
}

// The fastest steps (AVX-512 gains where the processor has them), the AVX2 steps (several bands per vector)
// and the SSE2 steps give the same output and state bit for bit, whatever the detector modes, switched-off
// bands, band count, law, channel count and block length (slices cut short). (Without AVX-512 or AVX2 the
// runs fall back to the steps the processor has.)
TEST(Mbc, TheWideAndTheSse2StepsAgreeBitForBit) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        uint32_t channels;
        int32_t bandCount;
        double prog;
        int bandOff;
        uint32_t frames = kFrames;
    };
    const Case cases[] = {
        {"stereo, nine bands", 2, 9, 0.0, -1},      {"stereo, band 4 off", 2, 9, 0.0, 4},
        {"stereo, program-dependent", 2, 9, 0.8, -1}, {"stereo, four bands", 2, 4, 0.0, -1},
        {"stereo, six bands, band 0 off", 2, 6, 0.0, 0}, {"mono, three bands", 1, 3, 0.0, -1},
        {"three channels, band 8 off", 3, 9, 0.3, 8},
        {"stereo, nine bands, 100-frame blocks", 2, 9, 0.0, -1, 100},
        {"mono, seven bands, 13-frame blocks", 1, 7, 0.0, 2, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        config.mbc.band_count = c.bandCount;
        config.mbc.prog = c.prog;
        config.mbc.density = 0.4;
        for (int m = 0; m < kMbcMaxBands; ++m) {
            // Detector modes cycle 0, 1, 2 across the bands, so every path sees all three in one
            // run.
            config.mbc.bands[m].detector_mode = m % 3;
            config.mbc.bands[m].enabled = m != c.bandOff;
        }
        constexpr MbcPath kPaths[] = {MbcPath::Fastest, MbcPath::Avx2, MbcPath::Sse2};
        // Three engines with the same config start from the same state, so any difference can only
        // come from the path.
        std::unique_ptr<VantorelEngine> engines[3] = {runningEngine(config, c.channels), runningEngine(config, c.channels),
                                                      runningEngine(config, c.channels)};
        // Programme-like: noise bursts over a low tone, so levels cross the thresholds both ways.
        auto input = pinkNoise(0.9, kFrames * 48, c.channels, 31);
        for (std::size_t f = 0; f < kFrames * 48; ++f) {
            // Alternates full and 0.1 noise every 4000 frames. With the 70 Hz tone added, the
            // levels cross the thresholds in both directions.
            const double burst = (f / 4000) % 2 == 0 ? 1.0 : 0.1;
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                float& x = input[f * c.channels + ch];
                x = static_cast<float>(x * burst + 0.2 * std::sin(2.0 * 3.141592653589793 * 70.0 * f / kRate));
            }
        }
        const std::size_t block = std::size_t(c.frames) * c.channels;
        // Only whole blocks are processed. For example, 13-frame blocks over 12288 frames give 945
        // blocks, and the last 3 frames are not used.
        for (std::size_t at = 0; at + block <= input.size(); at += block) {
            std::vector<float> outputs[3];
            for (int path = 0; path < 3; ++path) {
                outputs[path].assign(input.begin() + at, input.begin() + at + block);
                // Calls the stage directly with a fixed path, which the chain would choose by
                // itself.
                mbcStage(*engines[path]->state, engines[path]->config,
                         StageBlock{outputs[path].data(), c.frames, c.channels, false}, kPaths[path]);
            }
            ASSERT_EQ(outputs[0], outputs[2]) << "fastest, block at sample " << at;
            ASSERT_EQ(outputs[1], outputs[2]) << "AVX2, block at sample " << at;
        }
        const MbcState& narrow = engines[2]->state->mbc;
        for (int path = 0; path < 2; ++path) {
            SCOPED_TRACE(path == 0 ? "fastest" : "AVX2");
            const MbcState& wide = engines[path]->state->mbc;
            // memcmp compares the envelope and mean-square arrays byte for byte.
            EXPECT_EQ(std::memcmp(wide.peakEnvelope, narrow.peakEnvelope, sizeof wide.peakEnvelope), 0);
            EXPECT_EQ(std::memcmp(wide.meanSquare, narrow.meanSquare, sizeof wide.meanSquare), 0);
            EXPECT_EQ(wide.mbcLevel, narrow.mbcLevel);
            EXPECT_EQ(wide.mbcGain, narrow.mbcGain);
        }
        // Shows that the bands really were compressed, so agreement between the paths is not just
        // equal pass-through.
        EXPECT_LT(*std::min_element(narrow.mbcGain.begin(), narrow.mbcGain.end()), 0.5f);   // it really compressed
    }
}

} // namespace mbc_test
} // namespace
