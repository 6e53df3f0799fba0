// The always-running head sections: the subsonic high-pass with its band-limiting low-pass and the de-hum
// notches, measured at their corners and notches and compared sample by sample with sox; their setters,
// switches and activation lines.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Dehum.h"
#include "engines/stages/Subsonic.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace subsonic_dehum_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Builds an engine from a copy of the record with the given channel count and a whole-number rate
// (44100.0 becomes 44100), then prepareOffline(256) starts it. Starting designs the head filters
// from the record and clears their memories, so each engine begins from silence.
std::unique_ptr<VantorelEngine> headEngine(EngineConfig config, double rate, uint32_t channels = 2) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(256);
    return engine;
}

// Uniform noise in +-amplitude, one channel, reproducible.
std::vector<float> uniformNoise(double amplitude, std::size_t frames, uint32_t seed) {
    std::vector<float> out(frames);
    // Spreads the seed over the 32-bit state before the linear congruential steps. Unsigned
    // arithmetic wraps mod 2^32, so the overflow here is defined and the sequence repeats exactly
    // for a given seed.
    uint32_t x = seed * 2654435761u + 1u;
    for (float& v : out) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits (x >> 8) span 0..16777215. Scaled by 2/2^24 they span [0, 2), and minus
        // 1 gives [-1, 1). For example, 8388608 maps to 0.
        v = static_cast<float>(amplitude * ((x >> 8) * (2.0 / 16777216.0) - 1.0));
    }
    return out;
}

// The output length follows the left channel, so right must be at least as long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        out[i * 2] = left[i];
        out[i * 2 + 1] = right[i];
    }
    return out;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, unsigned channels, unsigned which) {
    // The integer division drops a trailing partial frame, if any.
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + which];
    return out;
}

// The same mono signal through sox with the given effects (dither off).
std::vector<float> throughSox(const std::vector<float>& mono, double rate, const std::vector<std::string>& effects) {
    TemporaryFolder folder;
    writeRawFloat(folder.file("in.f32"), mono);
    const std::string r = std::to_string(static_cast<int>(rate));
    // The input is raw mono 32-bit float at the test rate. The output gets no rate, so sox keeps
    // the input rate and no resampling enters the comparison. The effects go after the output
    // file, where sox expects them.
    std::vector<std::string> args{"-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", r,
                                  folder.file("in.f32"), "-t", "raw", "-e", "floating-point", "-b", "32",
                                  folder.file("out.f32")};
    args.insert(args.end(), effects.begin(), effects.end());
    const PeerResult sox = runPeer("sox", args);
    // EXPECT rather than ASSERT, so a failed run still reads whatever output exists; sox's own
    // text goes into the failure message.
    EXPECT_EQ(sox.exitCode, 0) << sox.output;
    return readRawFloat(folder.file("out.f32"));
}

// Gain in dB of a steady tone through the chain, measured over the last second of three.
double toneGainDb(VantorelEngine& engine, double hz, double rate) {
    const std::size_t frames = static_cast<std::size_t>(rate) * 3;
    // renderChain pads the input to whole 256-frame blocks. At 48 kHz, 144000 frames is 562.5
    // blocks, so the output holds 563 blocks, which is 144128 frames.
    auto out = renderChain(engine, sine(hz, 0.5, rate, frames, 2), 256);
    out.resize(frames * 2);   // without the silence that completes the last block
    // Measuring from frames - rate skips the first two seconds, letting the filters settle.
    // Dividing by the 0.5 input amplitude turns the level into a gain.
    return toDb(toneAmplitude(out, 2, 0, hz, rate, frames - static_cast<std::size_t>(rate)) / 0.5);
}

bool isIdentity(const Biquad& b) {
    // Exact comparison against the pass-through coefficients; the memories z1 and z2 are not
    // looked at.
    return b.b0 == 1.0 && b.b1 == 0.0 && b.b2 == 0.0 && b.a1 == 0.0 && b.a2 == 0.0;
}

} // namespace

TEST(Subsonic, CornersAreThreeDecibelsDownAtBothRates) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double rate, freq, lpFreq, designedLp;
    };
    // At 44.1 kHz a 20 kHz low-pass is designed at 0.45 x rate.
    for (const Case& c : {Case{48000.0, 30.0, 18000.0, 18000.0}, Case{44100.0, 40.0, 20000.0, 19845.0}}) {
        SCOPED_TRACE(c.rate);
        EngineConfig config;
        config.subsonic.enabled = true;
        config.subsonic.lp_enabled = true;
        config.subsonic.freq = c.freq;
        config.subsonic.q = 0.707;
        config.subsonic.lp_freq = c.lpFreq;
        // This run is at the high-pass corner: a Q 0.707 two-pole high-pass is about 3 dB down at
        // its design frequency.
        auto engine = headEngine(config, c.rate);
        // Q 0.707 rather than 1/sqrt(2): 0.0005 dB from the Butterworth -3.0103.
        EXPECT_NEAR(toneGainDb(*engine, c.freq, c.rate), -3.01, 0.02);
        // A new engine for each tone, so the measurement starts from cleared memories rather than
        // after the previous tone.
        auto fresh = headEngine(config, c.rate);
        // The low-pass is measured at designedLp, not lpFreq, because the -3 dB point follows the
        // capped design frequency. At 48 kHz, 18000 lies below the cap, so the two are equal.
        EXPECT_NEAR(toneGainDb(*fresh, c.designedLp, c.rate), -3.01, 0.02);
        auto passband = headEngine(config, c.rate);
        // At 1 kHz, far from both corners, the passband must stay flat within 0.01 dB.
        EXPECT_NEAR(toneGainDb(*passband, 1000.0, c.rate), 0.0, 0.01);
    }
}

TEST(Subsonic, MatchesSoxHighpassAndButterworthPairOnBothChannels) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    // 200 whole blocks (51200 frames), so the chain adds no padding and its length matches sox's
    // output.
    const std::size_t frames = 256 * 200;
    const auto left = uniformNoise(0.25, frames, 1);
    // Different seeds per channel, so swapped or mixed channels fail the comparison.
    const auto right = uniformNoise(0.25, frames, 2);
    for (const double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        EngineConfig config;
        config.subsonic.enabled = true;
        config.subsonic.lp_enabled = true;
        config.subsonic.freq = 45.0;
        config.subsonic.q = 1.2;
        config.subsonic.lp_freq = 15000.0;
        auto engine = headEngine(config, rate);
        const auto out = renderChain(*engine, interleave(left, right), 256);
        // 0.5412 and 1.3066 are the two section Qs of a fourth-order Butterworth low-pass. The
        // order matches the engine's lowpass[0] then lowpass[1].
        const std::vector<std::string> effects{"highpass", "45", "1.2q", "lowpass", "15000", "0.5412q",
                                               "lowpass",  "15000", "1.3066q"};
        for (unsigned c = 0; c < 2; ++c) {
            const auto want = throughSox(c == 0 ? left : right, rate, effects);
            const auto got = channelOf(out, 2, c);
            ASSERT_EQ(want.size(), got.size());
            // ASSERT stops at the first sample off by more than 1e-6 and reports its channel and
            // index.
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << "channel " << c << ", " << i;
        }
    }
}

TEST(Subsonic, TheLowPassNeedsTheStageAndItsSwitchAndIsCappedBelowNyquist) {
    struct Case {
        bool stage, lowpass;
        double rate, lpFreq;
        double designedAt;   // 0: identity
    };
    // The first two cases show that the low-pass needs both the stage and its switch. The last
    // case shows the cap: at 32 kHz, 0.45 x 32000 = 14400 replaces the requested 18000.
    const Case cases[] = {
        {false, true, 48000.0, 18000.0, 0.0}, {true, false, 48000.0, 18000.0, 0.0},
        {true, true, 48000.0, 18000.0, 18000.0}, {true, true, 44100.0, 20000.0, 19845.0},
        {true, true, 32000.0, 18000.0, 14400.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.stage) + std::to_string(c.lowpass));
        SubsonicParams p;
        p.enabled = c.stage;
        p.lp_enabled = c.lowpass;
        p.lp_freq = c.lpFreq;
        std::array<Biquad, 2> lowpass;
        // A nonzero memory planted before designing, to show that design writes only coefficients.
        lowpass[0].z1[0] = 0.5;
        designBandpassLp(lowpass, p, c.rate);
        EXPECT_EQ(lowpass[0].z1[0], 0.5);   // memories are never touched
        if (c.designedAt == 0.0) {
            EXPECT_TRUE(isIdentity(lowpass[0]) && isIdentity(lowpass[1]));
            continue;
        }
        // Rebuilds the second section's low-pass terms with k = 1/(2Q) and Q 1.3066, so alpha = k
        // sin(w0). At 48 kHz and 18000 Hz, w0 = 3pi/4 and cos(w0) is about -0.7071, so b1 is about
        // 1.7071/a0.
        const double w0 = 2.0 * std::numbers::pi * c.designedAt / c.rate;
        const double k = 1.0 / (2.0 * 1.3066);
        const double a0 = 1.0 + k * std::sin(w0);
        EXPECT_NEAR(lowpass[1].b1, (1.0 - std::cos(w0)) / a0, 1e-6);
        EXPECT_NEAR(lowpass[1].a2, (1.0 - k * std::sin(w0)) / a0, 1e-6);
        // A low-pass numerator is symmetric, so b0 equals b2.
        EXPECT_EQ(lowpass[0].b0, lowpass[0].b2);
    }
}

TEST(Subsonic, SettersAndSwitchRedesignWhatTheySayAndStoreOnlyWhileStopped) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.subsonic.lp_enabled = true;
    // Stopped: values are only stored.
    VantorelEngine stopped(config);
    // Even while stopped, the setter caps the stored freq at 21600.
    stopped.setSubsonicParam("freq", 30000.0);
    EXPECT_EQ(stopped.config.subsonic.freq, 21600.0);
    stopped.setStageEnabled("subsonic", true);
    stopped.setSubsonicParam("lp_freq", 9000.0);
    // A stopped engine designs nothing: switching the stage on and setting lp_freq leave both
    // filters identity.
    EXPECT_TRUE(isIdentity(stopped.state->subsonic.highpass));
    EXPECT_TRUE(isIdentity(stopped.state->subsonic.lowpass[0]));
    // A usable freq is stored before start, so prepareOffline designs both filters from the stored
    // record.
    stopped.setSubsonicParam("freq", 50.0);
    stopped.prepareOffline(256);
    EXPECT_FALSE(isIdentity(stopped.state->subsonic.highpass));
    EXPECT_FALSE(isIdentity(stopped.state->subsonic.lowpass[0]));

    // Running with the stage off: a freq change leaves the high-pass identity; switching on designs it.
    auto engine = headEngine(config, 48000.0);
    // A reference into the live state, so later checks see each redesign as it happens.
    SubsonicState& s = engine->state->subsonic;
    engine->setSubsonicParam("freq", 60.0);
    EXPECT_TRUE(isIdentity(s.highpass));
    EXPECT_TRUE(isIdentity(s.lowpass[1]));   // lp_enabled alone designs nothing
    engine->setStageEnabled("subsonic", true);
    // The expected high-pass uses the same design call and inputs, so the coefficients must match
    // bit for bit. Q 0.707 is what the unchanged record is expected to give.
    Biquad expected;
    designHighpass(expected, 48000.0, 60.0, 0.707);
    EXPECT_EQ(s.highpass.b1, expected.b1);
    EXPECT_FALSE(isIdentity(s.lowpass[1]));

    // Four blocks of noise load nonzero memories. The ASSERT_NE checks below keep the later
    // equality checks from passing on zeros.
    renderChain(*engine, pinkNoise(0.5, 256 * 4, 2, 3), 256);
    const double highpassMemory = s.highpass.z1[0];
    const double lowpassMemory = s.lowpass[0].z1[1];
    ASSERT_NE(highpassMemory, 0.0);
    ASSERT_NE(lowpassMemory, 0.0);
    // "q" and "lp_freq" redesign in place and keep the memories.
    engine->setSubsonicParam("q", 2.0);
    engine->setSubsonicParam("lp_freq", 12000.0);
    // The q change has already redesigned the high-pass with the new Q.
    designHighpass(expected, 48000.0, 60.0, 2.0);
    EXPECT_EQ(s.highpass.b0, expected.b0);
    // Runs the pending-request step as the audio thread would before its next block, so any queued
    // restart would have taken effect before the memories are checked.
    serviceSubsonicRequests(*engine->state, engine->config);
    EXPECT_EQ(s.highpass.z1[0], highpassMemory);
    EXPECT_EQ(s.lowpass[0].z1[1], lowpassMemory);

    // "lp_enabled" restarts the low-pass memories (on the audio thread, before its next block) and
    // redesigns; the high-pass keeps its own.
    engine->setSubsonicParam("lp_enabled", 0.0);
    // Switching the low-pass off designs identity at once, but the memories are cleared only when
    // the requests are serviced.
    EXPECT_TRUE(isIdentity(s.lowpass[0]));
    serviceSubsonicRequests(*engine->state, engine->config);
    EXPECT_EQ(s.lowpass[0].z1[1], 0.0);
    EXPECT_EQ(s.highpass.z1[0], highpassMemory);
    engine->setSubsonicParam("lp_enabled", 1.0);
    EXPECT_FALSE(isIdentity(s.lowpass[0]));
    // The value it already has (a preset or bank applying every key) restarts nothing.
    renderChain(*engine, pinkNoise(0.5, 256 * 2, 2, 6), 256);
    const double settled = s.lowpass[1].z2[0];
    ASSERT_NE(settled, 0.0);
    // 0.7 reads as on, the value already held, so no restart is queued and the settled memory
    // survives the service call.
    engine->setSubsonicParam("lp_enabled", 0.7);
    serviceSubsonicRequests(*engine->state, engine->config);
    EXPECT_EQ(s.lowpass[1].z2[0], settled);

    // Switching off: high-pass and low-pass identity, all three sections cleared.
    renderChain(*engine, pinkNoise(0.5, 256 * 2, 2, 4), 256);
    engine->setStageEnabled("subsonic", false);
    EXPECT_TRUE(isIdentity(s.highpass));
    EXPECT_TRUE(isIdentity(s.lowpass[0]) && isIdentity(s.lowpass[1]));
    serviceSubsonicRequests(*engine->state, engine->config);
    // Each section keeps eight channel slots, and the service call zeroes z1 and z2 in every one.
    for (const Biquad* b : {&s.highpass, &s.lowpass[0], &s.lowpass[1]})
        for (int c = 0; c < 8; ++c) EXPECT_TRUE(b->z1[c] == 0.0 && b->z2[c] == 0.0);
    // Off, the head passes the programme unchanged.
    const auto input = pinkNoise(0.5, 256 * 2, 2, 5);
    // Identity sections pass samples unchanged, so the output must equal the input exactly.
    EXPECT_EQ(renderChain(*engine, input, 256), input);
}

TEST(Dehum, NotchesTheFundamentalAndThreeHarmonicsAndSparesWhatLiesBetween) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.dehum.enabled = true;
    const double rate = 48000.0;
    // The test expects the record's default notch set to cover 50, 100, 150 and 200 Hz. 75 Hz sits
    // between the first two and must stay untouched.
    for (const double hz : {50.0, 100.0, 150.0, 200.0, 75.0}) {
        SCOPED_TRACE(hz);
        auto engine = headEngine(config, rate);
        const std::size_t frames = static_cast<std::size_t>(rate) * 3;
        auto out = renderChain(*engine, sine(hz, 0.5, rate, frames, 2), 256);
        out.resize(frames * 2);
        for (unsigned c = 0; c < 2; ++c) {
            // Measured over the last second on both channels; 2 x rate skips the settling time.
            const double gainDb = toDb(toneAmplitude(out, 2, c, hz, rate, 2 * static_cast<std::size_t>(rate)) / 0.5);
            if (hz == 75.0) {
                // The spared tone may lose at most 0.1 dB and gain at most 0.01 dB.
                EXPECT_GT(gainDb, -0.1);
                EXPECT_LT(gainDb, 0.01);
            } else {
                EXPECT_LT(gainDb, -40.0);
            }
        }
    }
}

TEST(Dehum, MatchesSoxBandrejectCascade) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    const std::size_t frames = 256 * 200;
    const auto left = uniformNoise(0.25, frames, 7);
    for (const double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        EngineConfig config;
        config.dehum.enabled = true;
        config.dehum.freq = 60.0;
        config.dehum.q = 12.0;
        // One channel, matching the mono signal sent through sox.
        auto engine = headEngine(config, rate, 1);
        const auto got = renderChain(*engine, left, 256);
        std::vector<std::string> effects;
        // Four bandreject sections at the fundamental and its next three multiples, each at Q 12,
        // applied in that order.
        for (const char* hz : {"60", "120", "180", "240"}) effects.insert(effects.end(), {"bandreject", hz, "12q"});
        const auto want = throughSox(left, rate, effects);
        ASSERT_EQ(want.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
    }
}

TEST(Dehum, SectionCountRangesAndTheSwitchKeepMemories) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.dehum.enabled = true;
    auto engine = headEngine(config, 48000.0);
    DehumState& s = engine->state->dehum;

    struct Harmonics {
        double value;
        int32_t stored;
    };
    // The harmonics setting is truncated and bounded to 0..3: 2.9 is stored as 2, -1 as 0 and 7 as
    // 3. sectionCount is always stored + 1, and notch sections above the stored count stay
    // identity. With 2.9, sections 0 to 2 are designed and section 3 is not.
    for (const Harmonics h : {Harmonics{2.9, 2}, Harmonics{-1.0, 0}, Harmonics{7.0, 3}, Harmonics{0.0, 0}}) {
        engine->setDehumParam("harmonics", h.value);
        EXPECT_EQ(engine->config.dehum.harmonics, h.stored);
        EXPECT_EQ(s.sectionCount, h.stored + 1);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(isIdentity(s.notch[m]), m > h.stored) << h.value << ", section " << m;
    }

    // At the top of its range only the fundamental lies below 0.49 x rate; the count still says 4.
    engine->setDehumParam("harmonics", 3.0);
    engine->setDehumParam("freq", 1e9);
    // freq is capped at 21600, as the subsonic freq is.
    EXPECT_EQ(engine->config.dehum.freq, 21600.0);
    EXPECT_EQ(s.sectionCount, 4);
    EXPECT_FALSE(isIdentity(s.notch[0]));
    // At 21600 Hz the first harmonic would be 43200 Hz, above 0.49 x 48000 = 23520, so sections 1
    // to 3 stay identity while the count reports 4.
    for (int m = 1; m < 4; ++m) EXPECT_TRUE(isIdentity(s.notch[m]));

    // 60 Hz: all four (60, 120, 180, 240 Hz) designed, each with the common Q.
    engine->setDehumParam("freq", 60.0);
    engine->setDehumParam("q", 0.0);   // clamped to 1
    EXPECT_EQ(engine->config.dehum.q, 1.0);
    for (int m = 0; m < 4; ++m) {
        const double w0 = 2.0 * std::numbers::pi * 60.0 * (m + 1) / 48000.0;
        // With Q clamped to 1, alpha = sin(w0)/2. The notch then has b0 = 1/a0 and a1 = -2
        // cos(w0)/a0; for the fundamental, w0 = pi/400.
        const double a0 = 1.0 + 0.5 * std::sin(w0);
        EXPECT_DOUBLE_EQ(s.notch[m].b0, 1.0 / a0);
        EXPECT_DOUBLE_EQ(s.notch[m].a1, -2.0 * std::cos(w0) / a0);
    }

    // The switch redesigns and never clears memories.
    renderChain(*engine, pinkNoise(0.5, 256 * 4, 2, 9), 256);
    const double memory = s.notch[2].z2[1];
    ASSERT_NE(memory, 0.0);
    engine->setStageEnabled("dehum", false);
    // Switching off sets the count to 0 and every section to identity. The service call then
    // leaves the notch memories as they were.
    EXPECT_EQ(s.sectionCount, 0);
    for (const Biquad& b : s.notch) EXPECT_TRUE(isIdentity(b));
    serviceDehumRequests(*engine->state, engine->config);
    EXPECT_EQ(s.notch[2].z2[1], memory);
    // While off, parameter changes are stored without designing anything.
    engine->setDehumParam("freq", 50.0);   // off: stays identity
    EXPECT_TRUE(isIdentity(s.notch[0]));
    engine->setStageEnabled("dehum", true);
    // Switching on designs all four sections from the stored 50 Hz record, still without touching
    // the memories.
    EXPECT_EQ(s.sectionCount, 4);
    EXPECT_FALSE(isIdentity(s.notch[3]));
    EXPECT_EQ(s.notch[2].z2[1], memory);
}

TEST(SubsonicDehum, StartDesignsFromTheRecordAndWritesTheActivationLines) {
    struct Case {
        bool subsonic, lowpass, dehum;
        int32_t harmonics;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // Each case lists the lines expected in order and the lines that must not appear. With one
    // harmonic the line says "harmonic" in the singular. With the stage off, the low-pass line is
    // absent even though its switch is on.
    const Case cases[] = {
        {true, true, true, 3,
         {"VantorelEngine: subsonic HP active @ 28.0 Hz, Q=0.707 (12 dB/oct)",
          "VantorelEngine: bandpass LP active @ 17500 Hz (24 dB/oct)",
          "VantorelEngine: De-Hummer active @ 60.0 Hz, Q=30.0, 4 stages (fund + 3 harmonics)"},
         {}},
        {true, false, true, 0,
         {"VantorelEngine: subsonic HP active @ 28.0 Hz, Q=0.707 (12 dB/oct)",
          "VantorelEngine: De-Hummer active @ 60.0 Hz, Q=30.0, 1 stage (fund + 0 harmonics)"},
         {"VantorelEngine: bandpass LP active @ 17500 Hz (24 dB/oct)"}},
        {true, true, true, 1, {"VantorelEngine: De-Hummer active @ 60.0 Hz, Q=30.0, 2 stages (fund + 1 harmonic)"}, {}},
        {false, true, false, 3,
         {"VantorelEngine: subsonic HP disabled (identity)", "VantorelEngine: De-Hummer disabled (identity)"},
         {"VantorelEngine: bandpass LP active @ 17500 Hz (24 dB/oct)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        // Captures what the engine logs under "vantorel.engine" while this case runs.
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.subsonic.enabled = c.subsonic;
        config.subsonic.lp_enabled = c.lowpass;
        config.subsonic.freq = 28.0;
        config.subsonic.lp_freq = 17500.0;
        config.dehum.enabled = c.dehum;
        config.dehum.freq = 60.0;
        config.dehum.harmonics = c.harmonics;
        VantorelEngine engine(config);
        // Left over from an earlier run: start clears it.
        engine.state->subsonic.highpass.z1[0] = 0.5;
        engine.state->subsonic.lowpass[1].z2[1] = 0.5;
        engine.state->dehum.notch[3].z1[7] = 0.5;
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        auto previous = lines.begin();
        for (const std::string& line : c.lines) {
            // Each expected line must be found at or after the previous one, so the order HP, LP,
            // De-Hummer is checked as well as presence.
            const auto at = std::find(lines.begin(), lines.end(), line);
            ASSERT_NE(at, lines.end()) << line;
            EXPECT_GE(at, previous);
            previous = at;
        }
        for (const std::string& line : c.absent) EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end());
        const DspState& s = *engine.state;
        EXPECT_EQ(s.subsonic.highpass.z1[0], 0.0);
        EXPECT_EQ(s.subsonic.lowpass[1].z2[1], 0.0);
        EXPECT_EQ(s.dehum.notch[3].z1[7], 0.0);
        // enabledMirror holds each stage switch as 1 or 0 after start.
        EXPECT_EQ(s.subsonic.enabledMirror, c.subsonic ? 1 : 0);
        EXPECT_EQ(s.dehum.enabledMirror, c.dehum ? 1 : 0);
        EXPECT_EQ(isIdentity(s.subsonic.highpass), !c.subsonic);
        // The low-pass is designed only when both the stage and its switch are on. sectionCount is
        // harmonics + 1 when dehum is on, and 0 otherwise.
        EXPECT_EQ(isIdentity(s.subsonic.lowpass[0]), !(c.subsonic && c.lowpass));
        EXPECT_EQ(s.dehum.sectionCount, c.dehum ? c.harmonics + 1 : 0);
    }
}

} // namespace subsonic_dehum_test
} // namespace
