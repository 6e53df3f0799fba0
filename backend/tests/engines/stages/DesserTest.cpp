// The de-esser: a tone below the split passes bit for bit, the band's gain against the detector level at
// the fixed and the program-dependent law, the floor checked sample by sample against sox's high-pass,
// live redesign and prog, the switch and the activation lines.
#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/SoxFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace desser_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Every render goes through the chain in blocks of this many frames, and every signal length below
// is a whole number of these blocks: 40 blocks is 10240 frames, about 0.21 s at 48 kHz.
constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

// This sets the stage on and sets the channel count and rate before preparing for offline blocks
// of kFrames. The setter tests rely on the prepared state: only a prepared engine redesigns its
// state when a parameter changes.
std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels = 2, double rate = kRate) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    config.desser.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// The tone's detector level as "desser_sc_db" reads it once the detector has settled, then the gain
// reduction "desser_gr_db" reads with the threshold set overDb below that level.
struct Readings {
    double levelDb;
    double reductionDb;
};

// The threshold starts at 0 dB and the same tone is rendered twice, with a meter tick after each
// pass. The first tick is thrown away so that the reading comes from the settled detector. The
// threshold is then moved relative to that reading, and the same two passes give the gain
// reduction.
Readings readAtOvershoot(double toneHz, double amplitude, double ratio, double prog, double rangeDb, double overDb) {
    EngineConfig config;
    config.channels = 2;
    config.desser.enabled = true;
    config.desser.threshold_db = 0.0;
    config.desser.ratio = ratio;
    config.desser.prog = prog;
    config.desser.range_db = rangeDb;
    MetersTickReader rig(config, kFrames);
    VantorelEngine& engine = *rig.engine;
    // The tone is stereo and 40 blocks long, and each pass renders all of it again.
    const auto tone = sine(toneHz, amplitude, kRate, kFrames * 40, 2);
    renderChain(engine, tone, kFrames);
    rig.tick();
    renderChain(engine, tone, kFrames);
    Readings readings{};
    readings.levelDb = MetersTickReader::number(rig.tick(), "desser_sc_db");
    // The threshold leaves the detector alone: the level stays where it was measured.
    engine.setDesserParam("threshold_db", readings.levelDb - overDb);
    renderChain(engine, tone, kFrames);
    rig.tick();
    renderChain(engine, tone, kFrames);
    const auto message = rig.tick();
    EXPECT_NEAR(MetersTickReader::number(message, "desser_sc_db"), readings.levelDb, 1e-9);
    readings.reductionDb = MetersTickReader::number(message, "desser_gr_db");
    return readings;
}

} // namespace

TEST(Desser, ToneBelowTheSplitPassesSampleForSample) {
    // Flush-to-zero stays in force while this object lives, so subnormal results come out as zero
    // in every exact comparison below.
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    // 1 kHz lies well under the default split of 6500 Hz that the activation line reports.
    const auto tone = sine(1000.0, 1.0, kRate, kFrames * 60, 2);
    const auto output = renderChain(*engine, tone, kFrames);
    // The first 0.2 s are skipped: 9600 frames times 2 channels is 19200 interleaved samples. That
    // leaves the last 11520 of the 30720 samples to match exactly.
    const std::size_t settled = std::size_t(0.2 * kRate) * 2;
    for (std::size_t i = settled; i < tone.size(); ++i) ASSERT_EQ(output[i], tone[i]) << i;
}

TEST(Desser, BandGainFollowsTheDetectorLevel) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        double ratio, prog, rangeDb, overDb, expectedDb, toleranceDb;
    };
    // For the fixed law the reduction is overDb times (1 - 1/ratio). At 10 dB over and 4:1 that is
    // 7.5 dB. A -5 dB range caps it at 5 dB, and ratio 1 gives 0. The prog cases take their
    // expected value from the same gain law the stage uses.
    const Case cases[] = {
        {"10 dB over at 4:1", 4.0, 0.0, -40.0, 10.0, 7.5, 0.2},
        {"but never beyond the range", 4.0, 0.0, -5.0, 10.0, 5.0, 0.01},
        {"ratio 1 does next to nothing", 1.0, 0.0, -40.0, 10.0, 0.0, 0.01},
        {"program-dependent law, 12 dB over", 4.0, 1.0, -40.0, 12.0, compressorGainReductionDb(12.0, 4.0, 1.0), 0.2},
        {"program-dependent law, 24 dB over", 4.0, 1.0, -40.0, 24.0, compressorGainReductionDb(24.0, 4.0, 1.0), 0.2},
        {"half prog, 6 dB over", 8.0, 0.5, -40.0, 6.0, compressorGainReductionDb(6.0, 8.0, 0.5), 0.2},
    };
    // At 12 dB over and 4:1 the fixed law would give 9 dB, and the check after this loop shows
    // that prog 1 differs from that by more than 0.5 dB.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Readings readings = readAtOvershoot(9000.0, 0.9, c.ratio, c.prog, c.rangeDb, c.overDb);
        EXPECT_GT(readings.levelDb, -10.0);   // the 9 kHz tone is above the split
        EXPECT_NEAR(readings.reductionDb, c.expectedDb, c.toleranceDb);
    }
    // The program-dependent law really differs from the fixed ratio there.
    EXPECT_GT(std::fabs(compressorGainReductionDb(12.0, 4.0, 1.0) - 9.0), 0.5);
}

// A threshold of -60 dB and a 20:1 ratio hold the band at its floor on pink noise. The output must
// then equal the input minus (1 - floor) times sox's 0.707-Q high-pass at the split. At -9 dB the
// floor is about 0.355, so about 0.645 of the high band is removed.
TEST(Desser, HeldAtItsFloorTheBandIsScaledSampleBySampleAsSoxSplitsIt) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    struct Case {
        double rate, freq, rangeDb;
    };
    for (const Case& c : {Case{48000.0, 6500.0, -9.0}, Case{44100.0, 4000.0, -20.0}, Case{48000.0, 12000.0, -3.0}}) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.freq);
        EngineConfig config;
        config.desser.threshold_db = -60.0;
        config.desser.ratio = 20.0;
        config.desser.freq = c.freq;
        config.desser.range_db = c.rangeDb;
        auto engine = runningEngine(config, 1, c.rate);
        // The noise is mono, 40 blocks long and made with a fixed seed, so sox filters exactly the
        // samples the engine rendered.
        const auto noise = pinkNoise(0.7, kFrames * 40, 1, 21);
        const auto output = renderChain(*engine, noise, kFrames);
        std::ostringstream freq;
        // Streaming the double gives the plain text that sox takes as its frequency argument, such
        // as "6500".
        freq << c.freq;
        const auto highPassed = soxFilter(noise, c.rate, {"highpass", freq.str(), "0.707q"});
        const double floor = dbToLinear(c.rangeDb);
        // The first 10 ms are skipped before the comparison, which is 480 samples at 48 kHz or 441
        // at 44.1 kHz.
        const std::size_t from = std::size_t(0.01 * c.rate);
        double worst = 0.0;
        for (std::size_t i = from; i < noise.size(); ++i)
            worst = std::max(worst, std::fabs(output[i] - (noise[i] - (1.0 - floor) * highPassed[i])));
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(Desser, ProgIsCopiedOtherKeysRedesignAndWhileStoppedTheyOnlyStore) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{});
    DesserState& s = engine->state->desser;
    renderChain(*engine, pinkNoise(0.9, kFrames * 4, 2, 22), kFrames);
    // Nonzero filter memory and envelope are recorded here so that the end of the test can show
    // the redesign left them untouched.
    const double z1 = s.sidechain.z1[0];
    const float envelope = s.envelope[0];
    ASSERT_NE(z1, 0.0);
    ASSERT_GT(envelope, 0.0f);

    const double b0 = s.sidechain.b0;
    // prog is clamped to 1 and copied into the state, while the side-chain coefficients stay
    // exactly as they were.
    engine->setDesserParam("prog", 2.0);   // clamped
    EXPECT_EQ(s.prog, 1.0);
    EXPECT_EQ(s.sidechain.b0, b0);

    engine->setDesserParam("freq", 100.0);   // raised to 1000 Hz
    EXPECT_EQ(engine->config.desser.freq, 1000.0);
    EXPECT_NE(s.sidechain.b0, b0);
    // The upper limit is 0.45 times the rate, which is 21600 Hz at 48 kHz. The lower limit is 1000
    // Hz.
    engine->setDesserParam("freq", 40000.0);   // 0.45 x rate
    EXPECT_EQ(engine->config.desser.freq, 21600.0);
    engine->setDesserParam("threshold_db", -30.0);
    engine->setDesserParam("ratio", 5.0);
    engine->setDesserParam("attack_ms", 2.0);
    engine->setDesserParam("release_ms", 100.0);
    engine->setDesserParam("range_db", -12.0);
    EXPECT_EQ(s.threshold, dbToLinear(-30.0));
    // The slope is 1 - 1/ratio, so ratio 5 gives 0.8. Attack and release become per-sample
    // coefficients exp(-1000 / (rate x ms)), so 2 ms at 48 kHz gives exp(-1/96).
    EXPECT_EQ(s.slope, 0.8);
    EXPECT_EQ(s.attack, std::exp(-1000.0 / (kRate * 2.0)));
    EXPECT_EQ(s.release, std::exp(-1000.0 / (kRate * 100.0)));
    EXPECT_EQ(s.floor, dbToLinear(-12.0));
    EXPECT_EQ(s.sidechain.z1[0], z1);   // memories stay
    EXPECT_EQ(s.envelope[0], envelope);

    // This engine is never prepared. Its setters change only the config, and its state keeps the
    // values it was built with.
    VantorelEngine stopped(EngineConfig{});
    const DesserState before = stopped.state->desser;
    stopped.setDesserParam("prog", 0.5);
    stopped.setDesserParam("threshold_db", -10.0);
    EXPECT_EQ(stopped.config.desser.prog, 0.5);
    EXPECT_EQ(stopped.state->desser.prog, before.prog);
    EXPECT_EQ(stopped.state->desser.threshold, before.threshold);
}

TEST(Desser, SwitchedOffWhileRunningItComesBackWithClearedSideChainAndEnvelopes) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(EngineConfig{}, 3);
    DesserState& s = engine->state->desser;
    const auto noise = pinkNoise(0.9, kFrames * 4, 3, 23);
    renderChain(*engine, noise, kFrames);
    for (uint32_t c = 0; c < 3; ++c) {
        ASSERT_NE(s.sidechain.z1[c], 0.0);
        ASSERT_GT(s.envelope[c], 0.0f);
    }
    engine->setStageEnabled("desser", false);
    // One block is 256 frames times 3 channels, which is 768 interleaved samples. Only the output
    // after that block has to equal the input.
    const std::size_t block = std::size_t(kFrames) * 3;
    const auto off = renderChain(*engine, noise, kFrames);   // its first block is the one it fades out in
    EXPECT_TRUE(std::equal(off.begin() + block, off.end(), noise.begin() + block));
    // Back on over silence: a side chain or envelope still holding the noise would show in that block.
    engine->setStageEnabled("desser", true);
    renderChain(*engine, std::vector<float>(block, 0.0f), kFrames);
    // All eight slots are checked, not only the three channels in use, so the clear must cover
    // every slot.
    for (uint32_t c = 0; c < 8; ++c) {
        EXPECT_EQ(s.sidechain.z1[c], 0.0);
        EXPECT_EQ(s.sidechain.z2[c], 0.0);
        EXPECT_EQ(s.envelope[c], 0.0f);
    }
}

TEST(Desser, ChannelsAreSplitAndDetectedOnTheirOwn) {
    platform::ScopedFlushToZero ftz;
    // Three channels (a pair and one alone): sibilance on channel 1 only is reduced on channel 1 only.
    EngineConfig config;
    config.desser.threshold_db = -30.0;
    auto engine = runningEngine(config, 3);
    const std::size_t frames = kFrames * 40;
    // The 9 kHz hiss sits above the split and the 500 Hz tone below it. At -30 dB threshold only
    // the hiss drives a detector into reduction.
    const auto hiss = sine(9000.0, 0.5, kRate, frames, 1);
    const auto low = sine(500.0, 0.5, kRate, frames, 1);
    std::vector<float> input(frames * 3);
    for (std::size_t f = 0; f < frames; ++f) {
        input[f * 3] = low[f];
        input[f * 3 + 1] = hiss[f];
        input[f * 3 + 2] = low[f];
    }
    const auto output = renderChain(*engine, input, kFrames);
    const std::size_t settled = frames / 2;
    for (std::size_t f = settled; f < frames; ++f) {
        // Channel 0 shares a pair with the hissing channel, and its output still matches exactly.
        // That shows neither the split nor the detection is shared between the two.
        ASSERT_EQ(output[f * 3], input[f * 3]) << f;
        ASSERT_EQ(output[f * 3 + 2], input[f * 3 + 2]) << f;
    }
    // The band is scaled with the split's phase, so the tone as a whole loses less than the band's gain.
    EXPECT_LT(toDb(rms(output, 3, 1, settled) / rms(input, 3, 1, settled)), -0.5);
}

TEST(Desser, ActivationLines) {
    struct Case {
        bool enabled;
        const char* line;
    };
    const Case cases[] = {
        {true, "VantorelEngine: De-Esser active, split @ 6500 Hz, threshold=-22.0 dB, ratio=4.0:1, atk=0.50 ms, "
               "rel=50 ms, range=-9.0 dB"},
        {false, "VantorelEngine: De-Esser disabled"},
    };
    for (const Case& c : cases) {
        // The recorder is created before the engine, so it captures what construction and
        // prepareOffline log. Only exact information-level texts from that logger can match.
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.desser.enabled = c.enabled;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

} // namespace desser_test
} // namespace
