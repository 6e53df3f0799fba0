// The nine-band gain control and the automatic equaliser: the shared crossover (transparency, band
// responses, redesign while running, solo), the level loop and its step limit, the automatic EQ's step
// on synthetic band powers, non-finite samples, starts, switch-offs and allocations.
#include "engines/control/StageSetter.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace nine_band_stages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Block length for every prepare and block walk here. With the default track speed it sets the
// level loop's step limit, 0.4 dB/s × 256 / 48000 ≈ 0.00213 dB per block.
constexpr uint32_t kFrames = 256;
// The closed forms, the expected designs and the sox call all hard-code this rate, so the engine
// must run at 48 kHz for them to match.
constexpr double kRate = 48000.0;
constexpr unsigned kChannels = 2;

// Picks which of the two crossover stages a shared test enables and which setters and state it
// reaches.
enum class Stage { Mbagc, Autoeq };

// Keeps the caller's other settings but always forces two channels and enables exactly one of the
// two stages, overwriting any enabled flags passed in.
std::unique_ptr<VantorelEngine> preparedEngine(Stage stage, EngineConfig config = {}, uint32_t frames = kFrames) {
    config.channels = kChannels;
    config.mbagc.enabled = stage == Stage::Mbagc;
    config.autoeq.enabled = stage == Stage::Autoeq;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(frames);
    return engine;
}

// The stage body alone over a signal, block by block (the mbagc's energies cleared as the chain does).
void runBody(VantorelEngine& engine, Stage stage, std::vector<float>& signal, uint32_t frames = kFrames) {
    DspState& s = *engine.state;
    // One block is interleaved, so 256 frames × 2 channels = 512 samples.
    const std::size_t block = std::size_t(frames) * kChannels;
    // Only whole blocks run. A tail shorter than a block stays as it was: 48000 frames are 187
    // blocks, and the last 128 frames are left untouched.
    for (std::size_t at = 0; at + block <= signal.size(); at += block) {
        // The block points into the signal, so the stage rewrites it in place.
        const StageBlock b{signal.data() + at, frames, kChannels, false};
        if (stage == Stage::Mbagc) {
            s.mbagc.bandEnergy.fill(0.0);
            mbagcStage(s, engine.config, b);
        } else {
            // The automatic EQ's energies and sample count are not cleared here, so they sum over
            // every block of the walk.
            autoeqStage(s, engine.config, b);
        }
    }
}

void setSplit(VantorelEngine& engine, Stage stage, int index, double hz) {
    // Split keys run from "split0" to "split7", lowest first. Whether the setter pushed a
    // neighbour is dropped here.
    const std::string key = "split" + std::to_string(index);
    if (stage == Stage::Mbagc)
        engine.setMbagcParam(key, hz);
    else
        engine.setAutoeqParam(key, hz);
}

const std::array<double, 8>& splitsOf(const VantorelEngine& engine, Stage stage) {
    // The config's splits, which hold what the setter actually kept, not the raw value asked for.
    return stage == Stage::Mbagc ? engine.config.mbagc.splits : engine.config.autoeq.splits;
}

// |H| of the bilinear one-pole low-pass at f.
std::complex<double> onePole(double fc, double f) {
    // Prewarped bilinear design. At DC the response is exactly 1, and at Nyquist it is 0. For
    // example, fc = 12000 gives k = tan(π/4) = 1, so b = 0.5 and a1 = 0, and |H| at 12 kHz is
    // 0.5·|1 − j| ≈ 0.707 (−3 dB).
    const double k = std::tan(std::numbers::pi * fc / kRate);
    // Note that 2k/(1+k) − 1 = (k−1)/(k+1).
    const double b = k / (1.0 + k), a1 = 2.0 * k / (1.0 + k) - 1.0;
    const std::complex<double> zInv = std::polar(1.0, -2.0 * std::numbers::pi * f / kRate);
    return b * (1.0 + zInv) / (1.0 + a1 * zInv);
}

// The closed form of band l: H_l times (1 - H_m) of every split below it; the top band has H_8 = 1.
double bandGainDb(const std::array<double, 8>& splits, int band, double f) {
    // Summing the nine bands telescopes: H0 + (1−H0)H1 + … + Π(1−Hm) = 1 at every frequency. This
    // is why unity gains must give the input back.
    std::complex<double> h = band < 8 ? onePole(splits[band], f) : 1.0;
    for (int m = 0; m < band; ++m) h *= 1.0 - onePole(splits[m], f);
    // A band with zero response gives −inf dB, which callers skip with their −40 dB floor.
    return 20.0 * std::log10(std::abs(h));
}

// Runs on both stages, since the same crossover code serves both.
class NineBandCrossover : public ::testing::TestWithParam<Stage> {};

TEST_P(NineBandCrossover, UnityGainsGiveTheInputBackForSeveralSplitSets) {
    platform::ScopedFlushToZero ftz;
    const Stage stage = GetParam();
    auto engine = preparedEngine(stage);
    // The second set rises by exactly 1.05 per split, the tightest spacing the setter allows
    // without pushing (700 pushes its neighbour to 735). The third set puts the top split close to
    // Nyquist.
    const std::vector<std::array<double, 8>> sets{
        {80, 200, 500, 1000, 2000, 4000, 8000, 12000},
        {20, 21, 22.05, 23.1525, 24.310125, 25.52563125, 26.8019128125, 28.142008453125},
        {5000, 6000, 8000, 10000, 13000, 16000, 19000, 21600},
        {35, 120, 400, 1300, 2500, 6000, 9000, 17000},
    };
    auto input = pinkNoise(0.99, 48000, kChannels, 3);
    for (const auto& set : sets) {
        // Two passes in opposite orders. Whichever way a setter pushes neighbours against the
        // previous set still in place, the second pass lands each split on its own value, which
        // the next line checks.
        for (int i = 7; i >= 0; --i) setSplit(*engine, stage, i, set[i]);
        for (int i = 0; i < 8; ++i) setSplit(*engine, stage, i, set[i]);
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(splitsOf(*engine, stage)[i], set[i], 1e-9);
        auto signal = input;
        runBody(*engine, stage, signal);
        double largest = 0.0;
        for (std::size_t i = 0; i < signal.size(); ++i)
            largest = std::max(largest, std::fabs(double(signal[i]) - input[i]));
        EXPECT_LT(largest, 1e-6) << "splits from " << set[0];
    }
}

TEST_P(NineBandCrossover, EachSoloedBandFollowsTheClosedForm) {
    platform::ScopedFlushToZero ftz;
    const Stage stage = GetParam();
    // A fresh engine per split set, so no filter memory carries over from the last set.
    for (const std::array<double, 8> set : {std::array<double, 8>{80, 200, 500, 1000, 2000, 4000, 8000, 12000},
                                             std::array<double, 8>{35, 120, 400, 1300, 2500, 6000, 9000, 17000}}) {
        auto engine = preparedEngine(stage);
        for (int i = 0; i < 8; ++i) setSplit(*engine, stage, i, set[i]);
        // Writes the solo straight into the DSP state, so the setter and its range checks are
        // bypassed.
        int32_t& solo = stage == Stage::Mbagc ? engine->state->mbagc.soloBand : engine->state->autoeq.soloBand;
        for (int band = 0; band < 9; ++band) {
            solo = band;
            // Frequencies climb by ×1.5 from 20 Hz: 20, 30, 45, and so on up to 20 kHz.
            for (double f = 20.0; f <= 20000.0; f *= 1.5) {
                const double expected = bandGainDb(set, band, f);
                // Below −40 dB the tone measurement is too close to the noise floor for a 0.05 dB
                // tolerance.
                if (expected < -40.0) continue;
                auto signal = sine(f, 0.5, kRate, 96 * kFrames, kChannels);
                runBody(*engine, stage, signal);
                // Amplitude is measured relative to the 0.5 input, so the result is the band's
                // gain in dB.
                const double measured = toDb(toneAmplitude(signal, kChannels, 0, f, kRate, 12000) / 0.5);
                EXPECT_NEAR(measured, expected, 0.05) << "band " << band << " at " << f << " Hz";
            }
        }
    }
}

TEST_P(NineBandCrossover, SplitKeysRedesignWhileRunningAndKeepTheMemories) {
    const Stage stage = GetParam();
    auto engine = preparedEngine(stage);
    // Noise first, so the filter memories are nonzero and "kept" can be told apart from "cleared".
    auto signal = pinkNoise(0.5, 4096, kChannels, 4);
    runBody(*engine, stage, signal);
    auto& splits = stage == Stage::Mbagc ? engine->state->mbagc.splits : engine->state->autoeq.splits;
    const double memory = splits[2].z1[1];
    ASSERT_NE(memory, 0.0);
    // Split 0 above split 1 pushes its neighbours up: the setter reports it.
    const bool pushed = stage == Stage::Mbagc ? engine->setMbagcParam("split0", 700.0)
                                              : engine->setAutoeqParam("split0", 700.0);
    EXPECT_TRUE(pushed);
    EXPECT_GE(splitsOf(*engine, stage)[1], 735.0 - 1e-9);
    // A redesign replaces coefficients only. Split 2's memory must be bit-for-bit the same.
    EXPECT_EQ(splits[2].z1[1], memory);
    Biquad expected;
    designOnePoleLowpass(expected, kRate, splitsOf(*engine, stage)[1]);
    // Exact equality: the engine's new coefficients come from the same design routine at the
    // pushed frequency.
    EXPECT_EQ(splits[1].b0, expected.b0);
    EXPECT_EQ(splits[1].a1, expected.a1);
}

TEST_P(NineBandCrossover, NonFiniteSamplesLeaveGainsAndMeasurementsAndTheNextBlockIsFinite) {
    platform::ScopedFlushToZero ftz;
    const Stage stage = GetParam();
    auto engine = preparedEngine(stage);
    auto warm = pinkNoise(0.5, 48000, kChannels, 8);
    // A full chain render first, so filters and levels are in a settled state before the bad
    // block.
    auto chainOut = renderChain(*engine, warm, kFrames);
    DspState& s = *engine->state;
    // Some correction in place, so that "unchanged" means something.
    for (int k = 0; k < 9; ++k) {
        s.mbagc.bandGainDb[k] = 0.5 * k;
        s.mbagc.bandGain[k] = dbToLinear(0.5 * k);
    }
    s.autoeq.gainDb[3] = 1.0;
    s.autoeq.makeupDb = -0.2;
    const auto mbagcBefore = s.mbagc.bandGainDb;
    const auto autoeqGainBefore = s.autoeq.gainDb;
    const auto measuredBefore = s.autoeq.measuredRelDb;

    auto bad = pinkNoise(0.5, kFrames, kChannels, 9);
    // Interleaved indices: 10 and 40 fall on channel 0 (frames 5 and 20), and 21 falls on channel
    // 1 (frame 10).
    bad[10] = std::numeric_limits<float>::quiet_NaN();
    bad[21] = std::numeric_limits<float>::infinity();
    bad[40] = -std::numeric_limits<float>::infinity();
    runBody(*engine, stage, bad);
    if (stage == Stage::Mbagc) {
        mbagcLevelLoop(s.mbagc, engine->config.mbagc, kFrames, kChannels);
    } else {
        std::array<double, 9> levels;
        // Mean energy per sample. The max with 1 keeps a zero sample count from dividing by zero.
        for (int k = 0; k < 9; ++k) levels[k] = s.autoeq.bandEnergy[k] / std::max(s.autoeq.sampleCount, 1.0);
        // A 0.04 s step, well inside the valid step times. Gating here can only come from the
        // poisoned energies.
        autoeqUpdate(s.autoeq, levels, 0.04, engine->config.autoeq);
        EXPECT_EQ(s.autoeq.gated, 1);
    }
    EXPECT_EQ(s.mbagc.bandGainDb, mbagcBefore);
    EXPECT_EQ(s.autoeq.gainDb, autoeqGainBefore);
    EXPECT_EQ(s.autoeq.measuredRelDb, measuredBefore);
    EXPECT_EQ(s.autoeq.makeupDb, -0.2);

    // A clean block straight after must come out finite, so no NaN or inf stayed in a filter
    // memory.
    auto next = pinkNoise(0.5, kFrames, kChannels, 10);
    runBody(*engine, stage, next);
    for (float x : next) ASSERT_TRUE(std::isfinite(x));
}

TEST_P(NineBandCrossover, BlocksAndRedesignsAllocateNothing) {
    const Stage stage = GetParam();
    auto engine = preparedEngine(stage);
    auto signal = pinkNoise(0.5, 4096, kChannels, 4);
    std::vector<float> out(signal.size());
    // Both stages are soloed, so the solo path is counted too.
    engine->state->mbagc.soloBand = 3;
    engine->state->autoeq.soloBand = 3;
    // Counting starts here. It covers the blocks plus the setter calls below, which redesign a
    // split, change the track speed and switch a band off.
    AllocationCounter counter;
    for (std::size_t at = 0; at < signal.size(); at += kFrames * kChannels) {
        // Each block runs twice, once with the last argument false and once true, so both paths
        // are covered.
        processChain(*engine, out.data() + at, signal.data() + at, kFrames, false);
        processChain(*engine, out.data() + at, signal.data() + at, kFrames, true);
    }
    const StageSetter setter{engine->config, *engine->state, kRate, true};
    if (stage == Stage::Mbagc) {
        applyMbagcParam(setter, "split3", 1500.0);
        applyMbagcParam(setter, "track_db_per_s", 2.0);
        applyMbagcBandParam(setter, 2, "enabled", 0.0);
    } else {
        applyAutoeqParam(setter, "split3", 1500.0);
        applyAutoeqBandParam(setter, 2, "enabled", 0.0);
    }
    EXPECT_EQ(counter.count(), 0u);
}

// Names the instances Mbagc and Autoeq in test output.
INSTANTIATE_TEST_SUITE_P(Stages, NineBandCrossover, ::testing::Values(Stage::Mbagc, Stage::Autoeq),
                         [](const auto& info) { return info.param == Stage::Mbagc ? "Mbagc" : "Autoeq"; });

// --- Nine-band gain control ----------------------------------------------------------------------------------

TEST(Mbagc, StepLimitFollowsTheConfiguredBlockAndAnyStageKey) {
    EngineConfig config;
    auto engine = preparedEngine(Stage::Mbagc, config);
    // The step limit is track speed × bufferFrames / rate.
    EXPECT_NEAR(engine->state->mbagc.stepLimitDb, 0.4 * 256 / 48000.0, 1e-15);
    EXPECT_NEAR(engine->state->mbagc.stepLimitDb, 0.00213, 5e-6);
    engine->setMbagcParam("track_db_per_s", 3.0);
    EXPECT_NEAR(engine->state->mbagc.stepLimitDb, 3.0 * 256 / 48000.0, 1e-15);
    // A new bufferFrames alone does nothing until a stage key is applied. Range 10 then gives 3 ×
    // 512 / 48000 = 0.032 dB.
    engine->config.bufferFrames = 512;
    engine->setMbagcParam("range_db", 10.0);   // any stage key designs again
    EXPECT_NEAR(engine->state->mbagc.stepLimitDb, 3.0 * 512 / 48000.0, 1e-15);
}

TEST(Mbagc, AStreamOfLongerBlocksMovesSlowerPerSecond) {
    // 480-frame blocks with bufferFrames 256: one 0.00213 dB step per 10 ms, 0.21 dB per second.
    auto engine = preparedEngine(Stage::Mbagc, {}, 480);
    // A 0 dBFS target lies above any band of 0.3 pink noise, so each band climbs at its limit on
    // every block.
    for (MbagcBand& band : engine->config.mbagc.bands) band.target_dbfs = 0.0;   // every band rises
    auto signal = pinkNoise(0.3, 48000, kChannels, 2);
    // 48000 frames in 480-frame blocks is 100 blocks, and 100 × 0.002133 ≈ 0.2133 dB.
    renderChain(*engine, signal, 480);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(engine->state->mbagc.bandGainDb[k], 0.2133, 0.001) << k;
}

TEST(Mbagc, TrackZeroFreezesRangeZeroHoldsAndAnOffBandStaysAtUnity) {
    struct Case {
        const char* name;
        double track, range;
    };
    // With track 0 the gains cannot move, and with range 0 they are clamped to 0, so both must end
    // at exactly 0 dB and unity linear gain.
    for (const Case c : {Case{"frozen", 0.0, 12.0}, Case{"no range", 10.0, 0.0}}) {
        EngineConfig config;
        config.mbagc.track_db_per_s = c.track;
        config.mbagc.range_db = c.range;
        auto engine = preparedEngine(Stage::Mbagc, config);
        auto signal = pinkNoise(0.5, 24000, kChannels, 2);
        const auto out = renderChain(*engine, signal, kFrames);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(engine->state->mbagc.bandGainDb[k], 0.0) << c.name;
            EXPECT_EQ(engine->state->mbagc.bandGain[k], 1.0) << c.name;
        }
    }
    // Off while running: back to unity from the next block, not steered, still heard.
    EngineConfig config;
    config.mbagc.track_db_per_s = 10.0;
    auto engine = preparedEngine(Stage::Mbagc, config);
    auto signal = pinkNoise(0.5, 24000, kChannels, 2);
    renderChain(*engine, signal, kFrames);
    ASSERT_NE(engine->state->mbagc.bandGainDb[4], 0.0);
    // Only band 4 is switched off. Band 3 must keep the correction it has.
    engine->setMbagcBandParam(4, "enabled", 0.0);
    renderChain(*engine, signal, kFrames);
    EXPECT_EQ(engine->state->mbagc.bandGainDb[4], 0.0);
    EXPECT_EQ(engine->state->mbagc.bandGain[4], 1.0);
    EXPECT_NE(engine->state->mbagc.bandGainDb[3], 0.0);
    // A switched-off band is not muted: soloed, it still passes signal at unity.
    engine->state->mbagc.soloBand = 4;
    const auto soloed = renderChain(*engine, signal, kFrames);
    EXPECT_GT(rms(soloed, kChannels, 0, 4800), 0.01);
}

TEST(Mbagc, ComingBackAfterASwitchOffAndStartClearMemoriesAndReturnToUnity) {
    EngineConfig config;
    config.mbagc.track_db_per_s = 10.0;
    auto engine = preparedEngine(Stage::Mbagc, config);
    auto signal = pinkNoise(0.5, 24000, kChannels, 2);
    renderChain(*engine, signal, kFrames);
    engine->setStageEnabled("mbagc", false);
    std::vector<float> out(kFrames * kChannels);
    processChain(*engine, out.data(), signal.data(), kFrames, false);   // the block it fades out in
    // A second block, so the stage is fully off and no longer just fading.
    processChain(*engine, out.data(), signal.data(), kFrames, false);
    ASSERT_NE(engine->state->mbagc.bandGainDb[2], 0.0);   // nothing is cleared while it is off
    // The clear is served in the block the stage comes back in, before it runs.
    engine->setStageEnabled("mbagc", true);
    // Marks the stage as resuming, so serviceMbagcRequests serves the clear at once without
    // running a block.
    engine->state->stageRun[kFadeMbagc] = StageRun::Resuming;
    serviceMbagcRequests(*engine->state, engine->config);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(engine->state->mbagc.bandGainDb[k], 0.0);
    for (const Biquad& split : engine->state->mbagc.splits)
        for (double z : split.z1) EXPECT_EQ(z, 0.0);

    // A start does the same, and designs.
    renderChain(*engine, signal, kFrames);
    ASSERT_NE(engine->state->mbagc.bandGainDb[2], 0.0);
    // Coefficients are spoiled on purpose, so the check after the restart proves the start designs
    // them again.
    engine->state->mbagc.splits[3].b0 = 1.0;
    engine->prepareOffline(kFrames);
    Biquad expected;
    designOnePoleLowpass(expected, kRate, engine->config.mbagc.splits[3]);
    EXPECT_EQ(engine->state->mbagc.splits[3].b0, expected.b0);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(engine->state->mbagc.bandGainDb[k], 0.0);
        EXPECT_EQ(engine->state->mbagc.bandGain[k], 1.0);
    }
    for (const Biquad& split : engine->state->mbagc.splits)
        for (double z : split.z1) EXPECT_EQ(z, 0.0);
}

TEST(Mbagc, StartWritesTheActiveOrDisabledLine) {
    EngineConfig config;
    config.channels = kChannels;
    // Fractions are chosen to show the log's formatting: 80.9 prints as 80 and 12000.99 as 12000
    // (whole hertz, fraction dropped), range 9.25 prints 9.2, and 0.456 dB/s prints 0.46.
    config.mbagc.splits = {80.9, 200.0, 500.0, 1000.5, 2000.0, 4000.0, 8000.0, 12000.99};
    config.mbagc.range_db = 9.25;
    config.mbagc.track_db_per_s = 0.456;
    // The recorder must exist before the engines start. The inner scope ends both engines before
    // the lines are read.
    LogRecorder log({"vantorel.engine"});
    {
        config.mbagc.enabled = true;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        config.mbagc.enabled = false;
        VantorelEngine off(config);
        off.prepareOffline(kFrames);
    }
    const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "VantorelEngine: Multiband AGC active, 9 bands, splits @ 80/200/500/1000/2000/4000/8000/12000 "
                        "Hz, targets -22.4/-27.1/-27.7/-28.8/-29.1/-29.2/-29.6/-31.7/-29.9 LUFS, range=\xC2\xB1"
                        "9.2 dB, 0.46 dB/s"),
              lines.end());
    // A disabled stage still writes one line at start.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "VantorelEngine: Multiband AGC disabled"), lines.end());
}

// sox's RMS level in dB of a stereo raw float signal.
double soxRmsDb(TemporaryFolder& folder, const std::vector<float>& signal) {
    // Writes the signal as raw 32-bit floats. The sox flags below must match it: two channels at
    // 48 kHz, with -D turning dithering off.
    writeRawFloat(folder.file("band.f32"), signal);
    const PeerResult result = runPeer("sox", {"-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "2", "-r",
                                              "48000", folder.file("band.f32"), "-n", "stats"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The value follows the 10-character "RMS lev dB" label. The first number after it, the
    // overall column, is read.
    const auto at = result.output.find("RMS lev dB");
    if (at == std::string::npos) {
        ADD_FAILURE() << result.output;
        // A missing label is reported as a failure, and 0 dB is returned so the caller can go on.
        return 0.0;
    }
    std::istringstream line(result.output.substr(at + 10));
    double db = 0.0;
    line >> db;
    return db;
}

TEST(Mbagc, ASteadySineSettlesEachBandWithinRangeOnItsTarget) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.mbagc.track_db_per_s = 10.0;
    config.mbagc.range_db = 36.0;
    auto engine = preparedEngine(Stage::Mbagc, config);
    // Eight seconds at 10 dB/s is enough for bands to reach targets up to 36 dB away.
    const auto tone = sine(997.0, 0.3, kRate, 48000 * 8, kChannels);
    renderChain(*engine, tone, kFrames);
    TemporaryFolder folder;
    int checked = 0;
    for (int k = 0; k < 9; ++k) {
        const double gain = engine->state->mbagc.bandGainDb[k];
        // A band held at ±36 dB cannot reach its target, so it is skipped. At least five bands
        // must remain.
        if (std::fabs(gain) > 36.0 - 0.5) continue;   // held at the range: not on its target
        engine->state->mbagc.soloBand = k;
        // The loop keeps running while soloed. The first 0.2 s (9600 frames) are dropped so the
        // solo switch and any residual motion settle.
        const auto band = renderChain(*engine, sine(997.0, 0.3, kRate, 48000, kChannels), kFrames);
        const std::vector<float> settled(band.begin() + 9600 * kChannels, band.end());
        // Within 0.2 dB of the band's target level in dBFS.
        EXPECT_NEAR(soxRmsDb(folder, settled), engine->config.mbagc.bands[k].target_dbfs, 0.2) << "band " << k;
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

// --- Automatic equaliser: the step on synthetic band powers ------------------------------------------------

struct AutoeqRig {
    AutoeqState state;
    AutoeqParams params;
    // A reset state with default parameters, so the first step starts from flat gains.
    AutoeqRig() { autoeqReset(state); }
};

// Band powers in the given proportions (dB), adding up to totalDb.
std::array<double, 9> levelsFromRelDb(const std::array<double, 9>& rel, double totalDb) {
    std::array<double, 9> out{};
    double sum = 0.0;
    // Converts dB to power and sums at the same time. The next line scales so the nine powers add
    // up to totalDb; for example, nine equal bands each get a ninth of the total.
    for (int k = 0; k < 9; ++k) sum += out[k] = std::pow(10.0, rel[k] / 10.0);
    for (double& level : out) level *= std::pow(10.0, totalDb / 10.0) / sum;
    return out;
}

// A balance falling steeply toward the top band, far from the default target curve.
const std::array<double, 9> kBalance{-6, -5, -7, -9, -10, -15, -22, -25, -30};

TEST(AutoeqUpdate, GateAndBadStepTimesOnlySetGated) {
    struct Case {
        const char* name;
        double totalDb, dt;
        double poison;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The "at gate" case lies just under −50 dB total and still gates. Step times must be positive
    // and at most 5 s, and one NaN or inf band gates the whole step.
    for (const Case c : {Case{"below gate", -60.0, 0.04, 0.0}, Case{"at gate", -50.0 - 1e-9, 0.04, 0.0},
                         Case{"dt 0", -20.0, 0.0, 0.0}, Case{"dt negative", -20.0, -1.0, 0.0},
                         Case{"dt above 5 s", -20.0, 5.01, 0.0}, Case{"NaN band", -20.0, 0.04, nan},
                         Case{"infinite band", -20.0, 0.04, inf}}) {
        AutoeqRig rig;
        rig.state.gainDb[2] = 1.5;
        rig.state.measuredRelDb[2] = -3.0;
        rig.state.makeupDb = 0.25;
        rig.state.gated = 0;
        rig.state.measured = 1;
        auto levels = levelsFromRelDb(kBalance, c.totalDb);
        if (c.poison != 0.0) levels[4] = c.poison;
        // A full copy, so every learned field can be compared after the step.
        const AutoeqState before = rig.state;
        autoeqUpdate(rig.state, levels, c.dt, rig.params);
        EXPECT_EQ(rig.state.gated, 1) << c.name;
        EXPECT_EQ(rig.state.measured, 1) << c.name;
        EXPECT_EQ(rig.state.gainDb, before.gainDb) << c.name;
        EXPECT_EQ(rig.state.measuredRelDb, before.measuredRelDb) << c.name;
        EXPECT_EQ(rig.state.makeupDb, before.makeupDb) << c.name;
    }
}

double powerAfter(const std::array<double, 9>& ms, const std::array<double, 9>& before, const AutoeqState& s) {
    double p = 0.0;
    // The power after a step is each band's seen power scaled by its gain change (new gain +
    // makeup − old), in dB/10 since these are powers.
    for (int k = 0; k < 9; ++k) p += ms[k] * std::pow(10.0, (s.gainDb[k] + s.makeupDb - before[k]) / 10.0);
    return p;
}

TEST(AutoeqUpdate, StepsAreCentredLimitedAndMadeUp) {
    AutoeqRig rig;
    const auto ms = levelsFromRelDb(kBalance, -20.0);
    // With the default speed a 0.04 s step moves each band by at most 0.008 dB, i.e. 0.2 dB/s.
    autoeqUpdate(rig.state, ms, 0.04, rig.params);
    EXPECT_EQ(rig.state.gated, 0);
    EXPECT_EQ(rig.state.measured, 1);
    double total = 0.0;
    for (double m : ms) total += m;
    for (int k = 0; k < 9; ++k) {
        // The measured balance is each band's share of the total power.
        EXPECT_NEAR(rig.state.measuredRelDb[k], 10.0 * std::log10(ms[k] / total), 1e-9);
        // The balance is far from the default curve: every band moves the full 0.008 dB.
        EXPECT_NEAR(std::fabs(rig.state.gainDb[k]), 0.008, 1e-12) << k;
    }

    // A fast speed: nothing is limited, and the power-weighted sum of the moves is zero.
    AutoeqRig fast;
    fast.params.speed_db_per_s = 5.0;
    fast.params.range_db = 18.0;
    // Targets are the measured balance tilted by 0.05 dB per band around band 4. At 5 dB/s over 1
    // s nothing reaches the limit, and the top band must rise above the bottom one.
    for (int k = 0; k < 9; ++k) fast.params.bands[k].target_rel_db = 10.0 * std::log10(ms[k] / total) + 0.05 * (k - 4);
    autoeqUpdate(fast.state, ms, 1.0, fast.params);
    double weighted = 0.0;
    for (int k = 0; k < 9; ++k) weighted += fast.state.gainDb[k] * ms[k];
    EXPECT_NEAR(weighted / total, 0.0, 1e-12);
    EXPECT_GT(fast.state.gainDb[8], fast.state.gainDb[0]);

    // The makeup keeps the total power over many steps.
    AutoeqRig loop;
    loop.params.speed_db_per_s = 5.0;
    loop.params.range_db = 18.0;
    // A closed loop: each step sees the input through the gains the last step left.
    for (int step = 0; step < 200; ++step) {
        std::array<double, 9> before;
        for (int k = 0; k < 9; ++k) before[k] = loop.state.gainDb[k] + loop.state.makeupDb;
        // What the stage measures: the input's bands through the current gains.
        std::array<double, 9> seen;
        // Gains are in dB on powers, so they scale by 10^(dB/10).
        for (int k = 0; k < 9; ++k) seen[k] = ms[k] * std::pow(10.0, before[k] / 10.0);
        autoeqUpdate(loop.state, seen, 0.04, loop.params);
        // Total power after each step must stay within 0.01 dB of the input's.
        EXPECT_NEAR(10.0 * std::log10(powerAfter(seen, before, loop.state) / total), 0.0, 0.01) << step;
    }
}

TEST(AutoeqUpdate, StrengthZeroDriftsBackToFlatAndRangeZeroHoldsEverything) {
    AutoeqRig rig;
    rig.params.strength = 0.0;
    rig.params.speed_db_per_s = 5.0;
    rig.params.range_db = 18.0;
    const std::array<double, 9> start{3, -2, 1, 0, 4, -4, 2, 0.5, -1};
    rig.state.gainDb = start;
    const auto ms = levelsFromRelDb(kBalance, -20.0);
    // 400 steps of 0.04 s are 16 s at up to 5 dB/s, ample to bring a 4 dB start back to flat.
    for (int step = 0; step < 400; ++step) autoeqUpdate(rig.state, ms, 0.04, rig.params);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(rig.state.gainDb[k] + rig.state.makeupDb, 0.0, 0.01) << k;

    AutoeqRig held;
    held.params.range_db = 0.0;
    held.params.speed_db_per_s = 5.0;
    for (int step = 0; step < 50; ++step) autoeqUpdate(held.state, ms, 0.04, held.params);
    // Range 0 clamps every gain to exactly 0, and with no gain there is no makeup.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(held.state.gainDb[k], 0.0);
    EXPECT_EQ(held.state.makeupDb, 0.0);
}

TEST(AutoeqUpdate, AnOffBandIsNotCorrectedButCountsInTotalAndMakeup) {
    AutoeqRig rig;
    rig.params.bands[1].enabled = false;
    // A sentinel that shows the off band's measurement is not updated.
    rig.state.measuredRelDb[1] = -99.0;
    const auto ms = levelsFromRelDb(kBalance, -20.0);
    autoeqUpdate(rig.state, ms, 0.04, rig.params);
    double total = 0.0;
    for (double m : ms) total += m;
    EXPECT_EQ(rig.state.gainDb[1], 0.0);
    EXPECT_EQ(rig.state.measuredRelDb[1], -99.0);
    // The total still includes the off band, so the other bands' shares are taken against all
    // nine.
    EXPECT_NEAR(rig.state.measuredRelDb[0], 10.0 * std::log10(ms[0] / total), 1e-9);
    std::array<double, 9> before{};
    // Starting from zero gains, the step with its makeup keeps total power to 1e-9 dB.
    EXPECT_NEAR(10.0 * std::log10(powerAfter(ms, before, rig.state) / total), 0.0, 1e-9);
}

TEST(Autoeq, StartAndComingBackAfterASwitchOffResetWhatTheStageLearnt) {
    auto engine = preparedEngine(Stage::Autoeq);
    AutoeqState& s = engine->state->autoeq;
    EXPECT_EQ(s.gated, 1);
    EXPECT_EQ(s.measured, 0);
    // Start and resume must leave the step clock's last time alone. Only the learned values reset.
    engine->state->autoeqStepAt = 12345;
    s.gainDb[2] = 2.0;
    s.makeupDb = 1.0;
    s.bandGain[2] = 2.0;
    s.sampleCount = 10.0;
    engine->prepareOffline(kFrames);
    EXPECT_EQ(engine->state->autoeqStepAt, 12345);   // kept across a start
    EXPECT_EQ(s.gainDb[2], 0.0);
    EXPECT_EQ(s.makeupDb, 0.0);
    EXPECT_EQ(s.bandGain[2], 1.0);
    EXPECT_EQ(s.sampleCount, 0.0);

    auto signal = pinkNoise(0.5, 4096, kChannels, 4);
    renderChain(*engine, signal, kFrames, true);   // a dry run still measures
    // 4096 frames × 2 channels = 8192 samples counted, even when the output is not written.
    EXPECT_EQ(s.sampleCount, 4096.0 * kChannels);
    s.gainDb[5] = 3.0;
    s.measured = 1;
    engine->setStageEnabled("autoeq", false);
    std::vector<float> out(kFrames * kChannels);
    // The first block after switching off is the fade-out, and the stage still runs in it.
    processChain(*engine, out.data(), signal.data(), kFrames, false);   // the block it fades out in
    processChain(*engine, out.data(), signal.data(), kFrames, false);
    EXPECT_EQ(s.gainDb[5], 3.0);   // nothing is forgotten while it is off
    // What it learnt is reset in the block the stage comes back in, before it runs.
    engine->setStageEnabled("autoeq", true);
    // Marks the stage as resuming, so the service call resets it without running a block.
    engine->state->stageRun[kFadeAutoeq] = StageRun::Resuming;
    serviceAutoeqRequests(*engine->state, engine->config);
    EXPECT_EQ(s.gainDb[5], 0.0);
    EXPECT_EQ(s.measured, 0);
    EXPECT_EQ(s.gated, 1);
    EXPECT_EQ(s.sampleCount, 0.0);
    for (double e : s.bandEnergy) EXPECT_EQ(e, 0.0);
    for (const Biquad& split : s.splits)
        for (double z : split.z1) EXPECT_EQ(z, 0.0);
}

// --- Automatic equaliser: closed loop through the block handler ------------------------------------------
// 256-frame blocks on a clock that advances by each block's duration: a step every 8 blocks (42.7 ms), 2048
// frames. Sines at whole multiples of 48000 / 2048 Hz complete whole periods in every step, so one step's
// band powers are the sums of the sines' own powers, without cross terms.

constexpr double kStepHz = 48000.0 / 2048.0;

struct Tone {
    int multiple;
    double amplitude;
};

// One sine per band, with levels near the default target curve, so that range 18 can reach it.
const std::vector<Tone> kTones{{2, 0.25}, {6, 0.2}, {15, 0.22}, {32, 0.15}, {64, 0.12},
                               {128, 0.08}, {256, 0.045}, {427, 0.025}, {683, 0.012}};

std::vector<float> toneSum(std::size_t frames) {
    // The same mono sum goes to both channels.
    std::vector<float> out(frames * kChannels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        double x = 0.0;
        for (const Tone& t : kTones)
            x += t.amplitude * std::sin(2.0 * std::numbers::pi * t.multiple * kStepHz * f / kRate);
        for (unsigned c = 0; c < kChannels; ++c) out[f * kChannels + c] = static_cast<float>(x);
    }
    // 256 × 2048 frames is a whole multiple of 2048, so each tone is periodic over the buffer and
    // wrapping at its end keeps phase continuous.
    return out;
}

// The balance the tones give each band through the closed-form responses, in dB relative to the total.
std::array<double, 9> predictedBalance(const std::array<double, 8>& splits) {
    std::array<double, 9> power{};
    double total = 0.0;
    for (int k = 0; k < 9; ++k) {
        for (const Tone& t : kTones)
            power[k] += 0.5 * t.amplitude * t.amplitude *
                        std::pow(10.0, bandGainDb(splits, k, t.multiple * kStepHz) / 10.0);
        total += power[k];
    }
    // Expressed relative to the total, the same way the stage reports measured_rel_db.
    for (double& p : power) p = 10.0 * std::log10(p / total);
    return power;
}

class AutoeqLoop {
public:
    explicit AutoeqLoop(double rangeDb) : reader_(config(rangeDb), kFrames) {
        // The clock hook captures this object, so the loop must not be copied or moved. It only
        // changes when run advances it.
        engine().blockHooks.clock = [this] { return now_; };
        signal_ = toneSum(kFrames * 2048);
    }
    VantorelEngine& engine() { return *reader_.engine; }
    MetersTickReader& reader() { return reader_; }

    // Runs the block handler over `seconds` of the tone sum; returns the output.
    std::vector<float> run(double seconds) {
        // Whole blocks only: 20 s gives 3750 blocks, and 0.1 s gives 18.
        const std::size_t blocks = static_cast<std::size_t>(seconds * kRate / kFrames);
        const std::size_t block = kFrames * kChannels;
        std::vector<float> out(blocks * block);
        for (std::size_t b = 0; b < blocks; ++b) {
            // 256/48000 s is 5333333.33 ns, and the fraction is dropped.
            now_ += 5333333;   // 256 frames at 48 kHz, in nanoseconds
            engine().processBlock(out.data() + b * block, signal_.data() + at_, kFrames, 0);
            // Wraps over the tone buffer, which is seamless by construction.
            at_ = (at_ + block) % signal_.size();
        }
        return out;
    }

    Poco::JSON::Object::Ptr snapshot() {
        // Parses the engine's JSON parameter snapshot and returns only its "autoeq" object.
        return Poco::JSON::Parser().parse(engine().paramsSnapshot()).extract<Poco::JSON::Object::Ptr>()->getObject(
            "autoeq");
    }

    // sox's power of each band's output alone, after the loop settled.
    std::array<double, 9> soloedBandPowers(TemporaryFolder& folder) {
        std::array<double, 9> power{};
        for (int k = 0; k < 9; ++k) {
            // Each band is soloed in turn while the loop keeps running. 0.1 s is spent settling
            // the switch before 1 s is measured.
            engine().state->autoeq.soloBand = k;
            run(0.1);
            // sox's RMS dB is turned back into power so bands can be summed.
            power[k] = std::pow(10.0, soxRmsDb(folder, run(1.0)) / 10.0);
        }
        // Minus one leaves no band soloed.
        engine().state->autoeq.soloBand = -1;
        return power;
    }

private:
    static EngineConfig config(double rangeDb) {
        EngineConfig c;
        c.channels = kChannels;
        c.bufferFrames = kFrames;
        c.autoeq.enabled = true;
        // Range 0 gives an uncorrected loop, used as the input reference.
        c.autoeq.range_db = rangeDb;
        c.autoeq.speed_db_per_s = 5.0;
        return c;
    }

    MetersTickReader reader_;
    std::vector<float> signal_;
    std::size_t at_ = 0;
    int64_t now_ = 1'000'000'000;
};

TEST(AutoeqLoop, SettlesOnTheTargetCurveKeepsTheBandPowersAndLearnsTheBalance) {
    platform::ScopedFlushToZero ftz;
    TemporaryFolder folder;
    AutoeqLoop loop(18.0);
    // 20 s of steps at 5 dB/s, long enough to settle.
    loop.run(20.0);
    const AutoeqState& s = loop.engine().state->autoeq;

    // The measured balance sits on the target curve, up to one common offset.
    auto bands = loop.snapshot()->getArray("bands");
    std::array<double, 9> offset{};
    for (int k = 0; k < 9; ++k) {
        const auto band = bands->getObject(k);
        offset[k] = band->getValue<double>("measured_rel_db") - band->getValue<double>("target_rel_db");
        // The snapshot's gain excludes the makeup, so it must equal the state's gain exactly.
        EXPECT_DOUBLE_EQ(band->getValue<double>("gain_db"), s.gainDb[k]);   // without the makeup
        EXPECT_LT(std::fabs(s.gainDb[k]), 18.0) << "band " << k << " held at the range";
    }
    // Offsets need only agree with one another: the makeup shifts every band alike.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(offset[k], offset[0], 0.2) << "band " << k;
    EXPECT_TRUE(loop.snapshot()->getValue<bool>("measuring"));
    const auto meters = MetersTickReader::numbers(loop.reader().tick(), "autoeq_gain_db");
    ASSERT_EQ(meters.size(), 9u);
    // The meters report the applied gain, i.e. gain plus makeup, for all nine bands.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(meters[k], s.gainDb[k] + s.makeupDb, 1e-6);

    // The makeup balances band powers: output bands add up to the input's.
    const auto outPowers = loop.soloedBandPowers(folder);
    // With range 0 the loop corrects nothing, so its soloed powers are the input's powers through
    // the same crossover.
    AutoeqLoop flat(0.0);
    flat.run(1.0);
    const auto inPowers = flat.soloedBandPowers(folder);
    double out = 0.0, in = 0.0;
    for (int k = 0; k < 9; ++k) {
        out += outPowers[k];
        in += inPowers[k];
    }
    // Summed band powers out and in agree within 0.2 dB.
    EXPECT_NEAR(10.0 * std::log10(out / in), 0.0, 0.2);

    // Learn: the balance as it arrives becomes the curve, as the closed form predicts it.
    LogRecorder log({"vantorel.engine"});
    loop.engine().learnAutoeqTarget();
    const auto info = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind("auto EQ learned: ", 0), 0u) << info[0];
    // Skips the 17 characters of "auto EQ learned: ". Exactly nine numbers must follow.
    std::istringstream values(info[0].substr(17));
    int count = 0;
    for (double v; values >> v;) ++count;
    EXPECT_EQ(count, 9);
    const auto predicted = predictedBalance(loop.engine().config.autoeq.splits);
    bands = loop.snapshot()->getArray("bands");
    const double common = bands->getObject(0)->getValue<double>("target_rel_db") - predicted[0];
    // The learned targets match the closed-form balance up to one common offset, within 0.3 dB.
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(bands->getObject(k)->getValue<double>("target_rel_db") - predicted[k], common, 0.3) << "band " << k;

    // Afterwards the corrections drift back toward flat.
    double before = 0.0, after = 0.0;
    for (int k = 0; k < 9; ++k) before = std::max(before, std::fabs(s.gainDb[k] + s.makeupDb));
    // A correction above 1 dB before learning, so halving it is a real change.
    EXPECT_GT(before, 1.0);   // the tones' balance was really corrected
    // Targets now equal the arriving balance, so over 5 s the corrections must shrink to under
    // half.
    loop.run(5.0);
    for (int k = 0; k < 9; ++k) after = std::max(after, std::fabs(s.gainDb[k] + s.makeupDb));
    EXPECT_LT(after, 0.5 * before);
}

} // namespace

} // namespace nine_band_stages_test
} // namespace
