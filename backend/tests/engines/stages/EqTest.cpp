// The equaliser: each band type measured with sines and checked sample by sample against sox's
// cookbook filters at two rates, transparency at 0 dB, the band switch, live redesign with kept
// memories, the stage and band switches that start from silence, and the missing activation line.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/SoxFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace eq_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;

// Forces the equaliser on whatever the config says, sets the channel count and rate, and prepares
// for offline rendering in kFrames blocks. The engine comes back on the heap so tests can hold on
// to it and reach into its state.
std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels, double rate) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    config.eq.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// Only band `band` on, with the given type, frequency, gain and q.
EngineConfig oneBand(int band, int type, double freq, double gainDb, double q) {
    EngineConfig config;
    // All the default bands are switched off first, so the measured response comes from the one
    // band alone.
    for (EqBand& b : config.eq.bands) b.enabled = false;
    config.eq.bands[band] = EqBand{type, freq, gainDb, q, true};
    return config;
}

// The gain in dB of a steady sine at hz through a fresh engine.
double sineGainDb(const EngineConfig& config, double rate, double hz) {
    auto engine = runningEngine(config, 2, rate);
    // 180 blocks of 256 frames is 46080 frames: 0.96 s at 48 kHz and 1.04 s at 44.1 kHz.
    const std::size_t frames = kFrames * 180;   // about a second, in whole blocks: low tones settle
    const auto tone = sine(hz, 0.25, rate, frames, 2);
    const auto output = renderChain(*engine, tone, kFrames);
    // Only the second half is measured, after the filter has settled. Output and input amplitudes
    // are divided, so the tone's 0.25 amplitude cancels out.
    const std::size_t settled = frames / 2;
    return toDb(toneAmplitude(output, 2, 1, hz, rate, settled) / toneAmplitude(tone, 2, 1, hz, rate, settled));
}

} // namespace

TEST(Eq, EachTypeMeasuredWithSines) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        int type;
        double freq, gainDb, q, probeHz, expectedDb, toleranceDb;
    };
    // A shelf at its own frequency gives half its gain (3 of 6 dB). Low-pass and high-pass at q
    // 0.707 are -3.01 dB at the corner whatever gain_db holds. Type 9 gives the same 6 dB as type
    // 0, the peaking band.
    const Case cases[] = {
        {"peaking at its centre", 0, 1000.0, 6.0, 1.0, 1000.0, 6.0, 0.01},
        {"peaking cut at its centre", 0, 2500.0, -12.0, 2.0, 2500.0, -12.0, 0.01},
        {"low shelf at the far end", 1, 1000.0, 6.0, 0.707, 20.0, 6.0, 0.02},
        {"low shelf at its frequency", 1, 1000.0, 6.0, 0.707, 1000.0, 3.0, 0.01},
        {"low shelf above", 1, 1000.0, 6.0, 0.707, 16000.0, 0.0, 0.02},
        {"high shelf at the far end", 2, 1000.0, 6.0, 0.707, 20000.0, 6.0, 0.05},
        {"high shelf at its frequency", 2, 1000.0, 6.0, 0.707, 1000.0, 3.0, 0.01},
        {"low-pass at its corner", 3, 1000.0, 0.0, 0.707, 1000.0, -3.01, 0.01},
        {"low-pass ignores gain_db", 3, 1000.0, 12.0, 0.707, 1000.0, -3.01, 0.01},
        {"high-pass at its corner", 4, 1000.0, 0.0, 0.707, 1000.0, -3.01, 0.01},
        {"high-pass ignores gain_db", 4, 1000.0, -12.0, 0.707, 1000.0, -3.01, 0.01},
        {"an unknown type is peaking", 9, 1000.0, 6.0, 1.0, 1000.0, 6.0, 0.01},
    };
    // Both rates are run because the coefficients depend on the rate; 0.49 of the rate bounds freq
    // below.
    for (const double rate : {48000.0, 44100.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(c.what);
            // Band 1 is used for every case, so only the type, frequency, gain and q differ.
            EXPECT_NEAR(sineGainDb(oneBand(1, c.type, c.freq, c.gainDb, c.q), rate, c.probeHz), c.expectedDb,
                        c.toleranceDb);
        }
    }
}

TEST(Eq, EveryTypeMatchesSoxSampleBySample) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    struct Case {
        int band, type;
        double freq, gainDb, q;
        std::vector<std::string> sox;
    };
    // Types 0 to 4 map to sox's equalizer, bass, treble, lowpass and highpass. For bass and treble
    // sox takes the gain before the frequency. The band index changes between cases to show that
    // the slot makes no difference.
    const Case cases[] = {
        {0, 0, 1000.0, 6.0, 1.0, {"equalizer", "1000", "1q", "6"}},
        {1, 0, 150.0, -9.0, 4.0, {"equalizer", "150", "4q", "-9"}},
        {2, 1, 80.0, 6.0, 0.707, {"bass", "6", "80", "0.707q"}},
        {3, 1, 300.0, -4.0, 1.5, {"bass", "-4", "300", "1.5q"}},
        {0, 2, 10000.0, 6.0, 0.707, {"treble", "6", "10000", "0.707q"}},
        {1, 2, 4000.0, -8.0, 0.5, {"treble", "-8", "4000", "0.5q"}},
        {2, 3, 1000.0, 12.0, 0.707, {"lowpass", "1000", "0.707q"}},
        {3, 4, 1000.0, -12.0, 0.707, {"highpass", "1000", "0.707q"}},
        {0, 4, 40.0, 0.0, 2.0, {"highpass", "40", "2q"}},
    };
    for (const double rate : {48000.0, 44100.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(c.sox[0] + " " + c.sox[1]);
            auto engine = runningEngine(oneBand(c.band, c.type, c.freq, c.gainDb, c.q), 1, rate);
            // A mono run keeps the output index-aligned with sox's single-channel reference.
            const auto noise = pinkNoise(0.25, kFrames * 20, 1, 51);
            const auto output = renderChain(*engine, noise, kFrames);
            const auto reference = soxFilter(noise, rate, c.sox);
            double worst = 0.0;
            for (std::size_t i = 0; i < noise.size(); ++i)
                worst = std::max(worst, std::fabs(double(output[i]) - reference[i]));
            // The largest absolute difference over all samples must stay under 1e-6.
            EXPECT_LT(worst, 1e-6);
        }
    }
}

TEST(Eq, FourBandsInSeriesMatchSoxOnEveryChannel) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.eq.bands[0] = EqBand{1, 120.0, 4.0, 0.707, true};
    config.eq.bands[1] = EqBand{0, 400.0, -3.0, 1.0, true};
    config.eq.bands[2] = EqBand{0, 3000.0, 5.0, 2.0, true};
    config.eq.bands[3] = EqBand{2, 9000.0, -6.0, 0.707, true};
    // sox applies these effects in series and in the order given, matching bands 0 to 3.
    const std::vector<std::string> chain{"bass", "4", "120", "0.707q", "equalizer", "400", "1q", "-3",
                                         "equalizer", "3000", "2q", "5", "treble", "-6", "9000", "0.707q"};
    // With three channels, channels 0 and 1 run as a pair and channel 2 runs alone, so both paths
    // are compared against sox.
    constexpr unsigned kChannels = 3;   // a pair and one alone
    auto engine = runningEngine(config, kChannels, 48000.0);
    const auto noise = pinkNoise(0.2, kFrames * 20, kChannels, 52);
    const auto output = renderChain(*engine, noise, kFrames);
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        SCOPED_TRACE(ch);
        std::vector<float> x(noise.size() / kChannels);
        // Takes channel ch out of the interleaved frames so sox can filter it alone.
        for (std::size_t f = 0; f < x.size(); ++f) x[f] = noise[f * kChannels + ch];
        const auto reference = soxFilter(x, 48000.0, chain);
        double worst = 0.0;
        for (std::size_t f = 0; f < x.size(); ++f)
            worst = std::max(worst, std::fabs(double(output[f * kChannels + ch]) - reference[f]));
        EXPECT_LT(worst, 1e-6);
    }
}

// Channels run two at a time and an odd last one alone: a channel comes out bit for bit the same either way.
TEST(Eq, AChannelComesOutTheSameInAPairAndAlone) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.eq.bands[0] = EqBand{1, 120.0, 4.0, 0.707, true};
    // Band 1 is off, so the skip of a disabled band is checked on both paths as well.
    config.eq.bands[1] = EqBand{0, 400.0, -3.0, 1.0, false};
    config.eq.bands[2] = EqBand{0, 3000.0, 5.0, 2.0, true};
    config.eq.bands[3] = EqBand{2, 9000.0, -6.0, 0.707, true};
    auto alone = runningEngine(config, 1, 48000.0);
    auto triple = runningEngine(config, 3, 48000.0);   // channels 0 and 1 as a pair, channel 2 alone
    const auto noise = pinkNoise(0.8, kFrames * 12, 1, 53);
    std::vector<float> three(noise.size() * 3);
    // Every channel gets the same mono signal, so all three must equal the single-channel render.
    for (std::size_t f = 0; f < noise.size(); ++f) three[3 * f] = three[3 * f + 1] = three[3 * f + 2] = noise[f];
    const auto single = renderChain(*alone, noise, kFrames);
    const auto grouped = renderChain(*triple, three, kFrames);
    for (std::size_t f = 0; f < noise.size(); ++f)
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(grouped[3 * f + ch], single[f]) << "frame " << f << ", channel " << ch;
    // The filter memories left after the run must match as well, not only the output.
    for (int b = 0; b < kEqBandCount; ++b)
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(triple->state->eq.bands[b].z1[ch], alone->state->eq.bands[b].z1[0]);
            EXPECT_EQ(triple->state->eq.bands[b].z2[ch], alone->state->eq.bands[b].z2[0]);
        }
}

TEST(Eq, AllGainsAtZeroAreTransparent) {
    platform::ScopedFlushToZero ftz;
    // A near match is required rather than an exact one: 0 dB bands are still filtered, and their
    // rounding may move samples by up to 1e-6.
    auto engine = runningEngine(EngineConfig{}, 2, 48000.0);   // the default bands: shelves and peaks at 0 dB
    const auto noise = pinkNoise(0.5, kFrames * 10, 2, 53);
    const auto output = renderChain(*engine, noise, kFrames);
    for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_NEAR(output[i], noise[i], 1e-6) << i;
}

TEST(Eq, BandSwitchDropsTheBandAtOnce) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(oneBand(2, 0, 1000.0, 9.0, 1.0), 2, 48000.0);
    const auto noise = pinkNoise(0.25, kFrames * 4, 2, 54);
    // The band must audibly change the signal first, or the bit-for-bit checks below would prove
    // nothing.
    ASSERT_NE(renderChain(*engine, noise, kFrames), noise);
    EqState& s = engine->state->eq;
    // The memory is captured before the switch so that its clearing can be told apart from never
    // having been set.
    const double z1 = s.bands[2].z1[0];
    engine->setEqBandEnabled(2, false);
    EXPECT_FALSE(engine->config.eq.bands[2].enabled);
    EXPECT_EQ(s.bandEnabledMirror[2], 0);
    // b0 = 1 with a1 = 0 is the identity biquad.
    EXPECT_EQ(s.bands[2].b0, 1.0);   // pass-through coefficients
    EXPECT_EQ(s.bands[2].a1, 0.0);
    EXPECT_EQ(renderChain(*engine, noise, kFrames), noise);   // and skipped: bit for bit
    ASSERT_NE(z1, 0.0);
    EXPECT_EQ(s.bands[2].z1[0], 0.0);   // what it heard before is gone
    engine->setEqBandEnabled(2, true);
    EXPECT_NE(s.bands[2].b0, 1.0);
    EXPECT_NE(renderChain(*engine, noise, kFrames), noise);
    // An index past the configured bands must leave everything alone; the test only requires that
    // it does not fail.
    engine->setEqBandEnabled(4, false);   // no such band: ignored
}

TEST(Eq, BandKeysRedesignWhileRunningKeepTheMemoriesAndOnlyStoreWhileStopped) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(oneBand(1, 0, 1000.0, 6.0, 1.0), 2, 48000.0);
    EqState& s = engine->state->eq;
    renderChain(*engine, pinkNoise(0.25, kFrames * 2, 2, 55), kFrames);
    const double z1 = s.bands[1].z1[1];
    ASSERT_NE(z1, 0.0);
    struct Case {
        const char* key;
        double value, stored;
    };
    // Each row traced: type 7 is stored as 4, -1 as 0 and 2.9 as 2 (cut to a whole type). freq
    // 30000 becomes 0.49 × 48000 = 23520 and freq 2 becomes 10. gain_db 30 becomes 24, q 0.01
    // becomes 0.1, and q 3 is kept.
    const Case cases[] = {
        {"type", 7.0, 4.0}, {"type", -1.0, 0.0}, {"type", 2.9, 2.0}, {"freq", 30000.0, 0.49 * 48000.0},
        {"freq", 2.0, 10.0}, {"gain_db", 30.0, 24.0}, {"q", 0.01, 0.1}, {"q", 3.0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        engine->setEqBandParam(1, c.key, c.value);
        const EqBand& band = engine->config.eq.bands[1];
        // Reads back whichever field the key names; any key not matched falls through to q.
        const double stored = std::string(c.key) == "type"   ? band.type
                              : std::string(c.key) == "freq" ? band.freq
                              : std::string(c.key) == "gain_db" ? band.gain_db
                                                                 : band.q;
        EXPECT_EQ(stored, c.stored);
        // The expected coefficients are designed from the stored band, so the running state must
        // equal a fresh design exactly.
        Biquad expected;
        designEqBand(expected, band, 48000.0);
        EXPECT_EQ(s.bands[1].b0, expected.b0);
        EXPECT_EQ(s.bands[1].b2, expected.b2);
        EXPECT_EQ(s.bands[1].a2, expected.a2);
        EXPECT_EQ(s.bands[1].z1[1], z1);   // memories stay
    }
    // setEqBandParam does not accept "enabled"; switching a band goes through setEqBandEnabled.
    engine->setEqBandParam(1, "enabled", 0.0);   // not a band key
    EXPECT_TRUE(engine->config.eq.bands[1].enabled);

    // Never prepared, this engine only stores the new value in its config and leaves the designed
    // coefficients as they were.
    VantorelEngine stopped(EngineConfig{});
    const double b0 = stopped.state->eq.bands[1].b0;
    stopped.setEqBandParam(1, "gain_db", 6.0);
    EXPECT_EQ(stopped.config.eq.bands[1].gain_db, 6.0);
    EXPECT_EQ(stopped.state->eq.bands[1].b0, b0);
}

// The stage, or one band, switched off while audio runs and on again with the input silent: nothing comes
// out. Memories left as they were would ring out what the filters last heard (a resonant band for a
// quarter of a second). Switching on clears nothing.
TEST(Eq, StageOrBandSwitchedOnAgainStartsFromSilence) {
    platform::ScopedFlushToZero ftz;
    // Band 0 has a high q (8) and +12 dB, so uncleared memories would ring audibly into the
    // silence.
    auto engine = runningEngine(oneBand(0, 0, 500.0, 12.0, 8.0), 2, 48000.0);
    EqState& s = engine->state->eq;
    const auto noise = pinkNoise(0.5, kFrames * 8, 2, 56);
    // 40 stereo blocks of silence give any ringing room to show.
    const std::vector<float> silence(kFrames * 2 * 40, 0.0f);
    // The stage's switch is crossfaded: it runs one more block as it fades out. A band's switch is not.
    struct Case {
        const char* what;
        std::function<void(VantorelEngine&, bool)> set;
        std::size_t fadeOutFrames;
    };
    // Turning the stage off fades over one block of kFrames frames. Turning the band off cuts at
    // once, so its fade is 0.
    const Case cases[] = {
        {"stage", [](VantorelEngine& e, bool on) { e.setStageEnabled("eq", on); }, kFrames},
        {"band", [](VantorelEngine& e, bool on) { e.setEqBandEnabled(0, on); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renderChain(*engine, noise, kFrames);
        const double z1 = s.bands[0].z1[0];
        ASSERT_NE(z1, 0.0);
        // Switching on while already on must not touch the memories.
        c.set(*engine, true);   // already on: nothing is cleared
        EXPECT_EQ(s.bands[0].z1[0], z1);
        c.set(*engine, false);
        const auto off = renderChain(*engine, noise, kFrames);
        // Frames are doubled because the engine is stereo. Past the fade, the output must equal
        // the input sample for sample.
        const std::size_t fade = c.fadeOutFrames * 2;
        EXPECT_TRUE(std::equal(off.begin() + fade, off.end(), noise.begin() + fade));
        c.set(*engine, true);
        // Exact silence out of silence in shows the memories were cleared at the switch off.
        EXPECT_EQ(renderChain(*engine, silence, kFrames), silence);
    }
}

TEST(Eq, WritesNoActivationLine) {
    // Indexed by the bool: [0] holds the disabled run, [1] the enabled one.
    std::vector<std::string> seen[2];
    for (const bool enabled : {false, true}) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.eq.enabled = enabled;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        seen[enabled] = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
    }
    // The engine does log something at information level, so an empty recording cannot pass the
    // check below by default.
    EXPECT_FALSE(seen[0].empty());
    // Identical logs mean switching the equaliser on adds no line of its own.
    EXPECT_EQ(seen[0], seen[1]);
}

} // namespace eq_test
} // namespace
