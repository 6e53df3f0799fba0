// The phase rotator: its design, a magnitude that stays flat, its sections against sox's all-pass, the
// extremes it measures on or off, non-finite samples, its setters, switch and start.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Phase.h"

#include "platform/threads/FloatMode.h"
#include "support/LogRecorder.h"
#include "support/NoMonitorThread.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {
namespace phase_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Every design, tone and section centre in this file is computed at this rate, so the octave
// limits scale with it.
constexpr double kRate = 48000.0;

// The comparison is exact, so a section counts as identity only if its coefficients are exactly
// these values: unit gain, no feedback, no memory use.
bool isIdentity(const Biquad& b) {
    return b.b0 == 1.0 && b.b1 == 0.0 && b.b2 == 0.0 && b.a1 == 0.0 && b.a2 == 0.0;
}

// The stream is fixed by its seed, so the same call yields the same samples. The tests rely on
// this to feed sox and the stage, or two engines, identical input.
std::vector<float> uniformNoise(std::size_t samples, float amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(samples);
    for (float& x : out) x = dist(rng);
    return out;
}

// A state whose cascade is designed as engine start would.
PhaseState designed(double freq, double q, int32_t stages, bool on = true, double rate = kRate) {
    PhaseState s;
    // The designer fills all four sections and returns the count it takes as active, which becomes
    // sectionCount.
    s.sectionCount = designPhaseRotator(s.allpass, freq, q, stages, rate, on);
    return s;
}

// The frame count is samples.size() / channels, so the vector must hold whole frames. The stage
// runs on the design already held in state.phase; the config passed is a default one.
void runPhase(DspState& state, std::vector<float>& samples, uint32_t channels, bool dryRun = false) {
    phaseStage(state, EngineConfig{}, StageBlock{samples.data(), uint32_t(samples.size() / channels), channels, dryRun});
}

} // namespace

// Each case states which of the four sections the designer places and how many it counts. Section
// m sits at freq times 2^m. At 9600 Hz that gives 9600, 19200, 38400 and 76800 Hz; 0.49 × 48000 is
// 23520 Hz, so the last two come out identity yet are still counted. A stage count of 9 gives 4
// sections, 0 gives 1, and switching the stage off gives 0 with all sections identity.
TEST(Phase, DesignPlacesSectionsAtOctavesAndLeavesThoseAtNyquistIdentityButCounted) {
    struct Case {
        double freq;
        int32_t stages;
        bool on;
        int32_t count;
        std::array<bool, 4> identity;
    };
    const Case cases[] = {
        {100.0, 4, true, 4, {false, false, false, false}},
        {9600.0, 4, true, 4, {false, false, true, true}},   // 38400 and 76800 Hz are past 0.49 fs
        {100.0, 2, true, 2, {false, false, true, true}},
        {100.0, 9, true, 4, {false, false, false, false}},
        {100.0, 0, true, 1, {false, true, true, true}},
        {100.0, 4, false, 0, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz, " << c.stages << " stages, on " << c.on);
        const PhaseState s = designed(c.freq, 0.5, c.stages, c.on);
        EXPECT_EQ(s.sectionCount, c.count);
        for (int m = 0; m < 4; ++m) {
            EXPECT_EQ(isIdentity(s.allpass[m]), c.identity[m]) << "section " << m;
            // Only placed sections are checked; identity ones have b2 = 0 and would fail the
            // mirror check.
            if (!c.identity[m]) {
                // All-pass: numerator is the reversed denominator.
                EXPECT_EQ(s.allpass[m].b2, 1.0);
                EXPECT_EQ(s.allpass[m].b0, s.allpass[m].a2);
                EXPECT_EQ(s.allpass[m].b1, s.allpass[m].a1);
                // The pole pair sits at the section's centre: cos w0 = -a1 / (1 + a2).
                const double w0 = 2.0 * M_PI * c.freq * (1 << m) / kRate;
                // With a1 = -2cos w0/(1+α) and a2 = (1-α)/(1+α), 1 + a2 = 2/(1+α), so the ratio is
                // cos w0 whatever Q sets α to.
                EXPECT_NEAR(-s.allpass[m].a1 / (1.0 + s.allpass[m].a2), std::cos(w0), 1e-12);
            }
        }
    }
}

TEST(Phase, MagnitudeStaysFlatFrom20HzTo20kHz) {
    // The three Q values run from a broad 0.1 to a sharp 5, and flatness must hold for each of
    // them.
    for (const double q : {0.1, 0.5, 5.0}) {
        SCOPED_TRACE(q);
        PhaseState s = designed(100.0, q, 4);
        // The designed response.
        for (double f = 20.0; f <= 20000.0; f *= 1.05) {
            // z here is e^{-jω}, one sample of delay, so each polynomial is read in negative
            // powers of the unit circle variable.
            const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / kRate);
            std::complex<double> h = 1.0;
            // All four sections are multiplied in; identity ones contribute exactly 1.
            for (const Biquad& b : s.allpass)
                h *= (b.b0 + b.b1 * z + b.b2 * z * z) / (1.0 + b.a1 * z + b.a2 * z * z);
            ASSERT_NEAR(20.0 * std::log10(std::abs(h)), 0.0, 0.01) << f << " Hz";
        }
        // And as the body renders it, float between sections.
        DspState state;
        state.phase = s;
        for (const double f : {20.0, 100.0, 1000.0, 5000.0, 15000.0, 20000.0}) {
            SCOPED_TRACE(f);
            // Memories are cleared so that each tone starts from rest rather than from the
            // previous tone's tail.
            for (Biquad& b : state.phase.allpass) clearBiquadState(b);
            // The tone is 96000 mono frames (2 s) at amplitude 0.5; its measured level is taken
            // against 0.5.
            auto tone = sine(f, 0.5, kRate, 96000, 1);
            runPhase(state, tone, 1);
            EXPECT_NEAR(toDb(toneAmplitude(tone, 1, 0, f, kRate, 48000) / 0.5), 0.0, 0.01);
        }
    }
}

TEST(Phase, EachSectionFollowsSoxAllpassOnNoise) {
    // Without the sox program this test cannot produce its reference.
    VANTOREL_REQUIRE_PEER("sox");
    TemporaryFolder folder;
    const auto noise = uniformNoise(48000, 0.25f, 11);
    writeRawFloat(folder.file("in.f32"), noise);

    struct Case {
        double freq, q;
    };
    for (const Case c : {Case{100.0, 0.5}, Case{1000.0, 2.0}, Case{2500.0, 0.1}}) {
        for (int32_t stages = 1; stages <= 4; ++stages) {
            SCOPED_TRACE(testing::Message() << c.freq << " Hz, Q " << c.q << ", " << stages << " sections");
            // The sox arguments are: -D for no dither, raw 32-bit float mono at 48000 Hz in, and
            // the same format out. This way the comparison sees only filter arithmetic.
            std::vector<std::string> args{"-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", "48000",
                                          folder.file("in.f32"), "-t", "raw", "-e", "floating-point", "-b", "32",
                                          folder.file("out.f32")};
            // Each sox all-pass sits at freq·2^m, matching the designer's octave placement; the
            // "q" suffix makes the width a Q.
            for (int m = 0; m < stages; ++m) {
                args.push_back("allpass");
                args.push_back(std::to_string(c.freq * (1 << m)));
                args.push_back(std::to_string(c.q) + "q");
            }
            const PeerResult result = runPeer("sox", args);
            ASSERT_EQ(result.exitCode, 0) << result.output;
            const auto expected = readRawFloat(folder.file("out.f32"));
            ASSERT_EQ(expected.size(), noise.size());

            DspState state;
            state.phase = designed(c.freq, c.q, stages);
            auto ours = noise;
            runPhase(state, ours, 1);
            double worst = 0.0;
            // The worst absolute sample difference over the second of noise must stay under 1e-6.
            for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, double(std::fabs(ours[i] - expected[i])));
            EXPECT_LT(worst, 1e-6);
        }
    }
}

TEST(Phase, StereoPairsAndSingleChannelsGiveTheSameSamples) {
    // Three channels: a pair runs side by side and the third alone; each must equal a mono run.
    const auto noise = uniformNoise(3 * 2000, 0.5f, 5);
    DspState three;
    three.phase = designed(150.0, 0.7, 4);
    auto interleaved = noise;
    // A fresh copy of the same design runs per mono channel below, so every run starts from rest.
    runPhase(three, interleaved, 3);
    for (uint32_t c = 0; c < 3; ++c) {
        DspState mono;
        mono.phase = designed(150.0, 0.7, 4);
        std::vector<float> channel;
        // Channel c of frame f sits at index f*3 + c in the interleaved block.
        for (std::size_t f = 0; f < 2000; ++f) channel.push_back(noise[f * 3 + c]);
        runPhase(mono, channel, 1);
        // Exact equality: the paired and the single-channel paths must give bit-identical samples.
        for (std::size_t f = 0; f < 2000; ++f) ASSERT_EQ(interleaved[f * 3 + c], channel[f]) << "channel " << c;
    }
    // Channels past the eighth pass untouched and stay out of the extremes.
    DspState ten;
    ten.phase = designed(150.0, 0.7, 4);
    std::vector<float> frame(10 * 64, 0.1f);
    // Only channel 9 differs. Its 0.9 must survive untouched and must not reach inMax, which reads
    // the 0.1 of the channels processed.
    for (std::size_t f = 0; f < 64; ++f) frame[f * 10 + 9] = 0.9f;
    runPhase(ten, frame, 10);
    for (std::size_t f = 0; f < 64; ++f) EXPECT_EQ(frame[f * 10 + 9], 0.9f);
    EXPECT_FLOAT_EQ(ten.phase.inMax, 0.1f);
}

TEST(Phase, ExtremesAreMergedOnOrOffButNeverFromADryRun) {
    struct Case {
        bool on, dryRun;
    };
    // The four cases are on or off, each with or without a dry run.
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "on " << c.on << ", dry run " << c.dryRun);
        DspState state;
        state.phase = designed(100.0, 0.5, 4, c.on);
        // The block is stereo, 2048 frames at ±0.8, at 60 Hz, below the first section at 100 Hz.
        auto block = sine(60.0, 0.8, kRate, 2048, 2);
        const auto input = block;
        runPhase(state, block, 2, c.dryRun);
        if (c.on) {
            EXPECT_NE(block, input);   // a dry run processes all the same
        } else {
            EXPECT_EQ(block, input);   // identity sections
        }
        if (c.dryRun) {
            // The old render of a crossfade is never heard: the meters stay where they were.
            EXPECT_EQ(state.phase.inMax, 0.0f);
            EXPECT_EQ(state.phase.inMin, 0.0f);
            EXPECT_EQ(state.phase.outMax, 0.0f);
            EXPECT_EQ(state.phase.outMin, 0.0f);
            continue;
        }
        // Without a dry run, the input extremes are the tone's peaks, ±0.8 within 1e-3.
        EXPECT_NEAR(state.phase.inMax, 0.8f, 1e-3);
        EXPECT_NEAR(state.phase.inMin, -0.8f, 1e-3);
        if (c.on) {
            // Rotated, the waveform's peaks move; they still exceed 0.5 in both directions.
            EXPECT_GT(state.phase.outMax, 0.5f);
            EXPECT_LT(state.phase.outMin, -0.5f);
        } else {
            // With identity sections the output is the input, so the extremes match exactly.
            EXPECT_EQ(state.phase.outMax, state.phase.inMax);
            EXPECT_EQ(state.phase.outMin, state.phase.inMin);
        }
        // A value a tick has not taken yet is merged with, not overwritten.
        state.phase.inMax = 0.95f;
        state.phase.outMin = -0.99f;
        auto quieter = sine(60.0, 0.3, kRate, 512, 2);
        runPhase(state, quieter, 2, c.dryRun);
        EXPECT_EQ(state.phase.inMax, 0.95f);
        EXPECT_EQ(state.phase.outMin, -0.99f);
    }

    // Positive-only input leaves the input minimum at 0.
    DspState state;
    state.phase = designed(100.0, 0.5, 4);
    std::vector<float> positive;
    // The input ranges from 0.1 to 0.5 and never goes negative. inMin staying 0 shows the minimum
    // merges with its starting 0 rather than taking the block's own low.
    for (int i = 0; i < 4096; ++i) positive.push_back(0.3f + 0.2f * float(std::sin(i * 0.01)));
    runPhase(state, positive, 1);
    EXPECT_EQ(state.phase.inMin, 0.0f);
    EXPECT_NEAR(state.phase.inMax, 0.5f, 1e-3);
}

TEST(Phase, ChainRunsItWhileOffAndTheTickRepeatsTheInputExtremes) {
    NoMonitorThread noMonitor;
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        EngineConfig config;
        config.phase.enabled = on;
        VantorelEngine engine(config);
        // The engine is prepared for 256-frame blocks, the size each processChain call below uses.
        engine.prepareOffline(256);
        std::vector<std::string> sent;
        // Each broadcast text is kept, so the tick's message can be counted and parsed.
        engine.setBroadcaster([&](const std::string& text) { sent.push_back(text); });

        // The input is 40 stereo blocks of 256 frames at 0.5.
        const auto input = sine(100.0, 0.5, kRate, 256 * 40, 2);
        std::vector<float> out(256 * 2);
        // The input advances by 512 floats per call: 256 frames × 2 channels.
        for (std::size_t at = 0; at < input.size(); at += 512) processChain(engine, out.data(), input.data() + at, 256, false);
        EXPECT_NEAR(engine.state->phase.inMax, 0.5f, 1e-3);
        engine.metersTick();
        ASSERT_EQ(sent.size(), 1u);
        const auto tick = Poco::JSON::Parser().parse(sent[0]).extract<Poco::JSON::Object::Ptr>();
        const double inPos = tick->getValue<double>("phase_in_pos_db");
        const double inNeg = tick->getValue<double>("phase_in_neg_db");
        // Both input meters report 20·log10(0.5) ≈ -6.02 dB, since a sine's positive and negative
        // peaks are equal.
        EXPECT_NEAR(inPos, 20.0 * std::log10(0.5), 0.05);
        EXPECT_NEAR(inNeg, 20.0 * std::log10(0.5), 0.05);
        if (!on) {
            // While off the chain still runs the stage, whose identity sections leave output equal
            // to input, so the out readings match the in readings exactly.
            EXPECT_EQ(tick->getValue<double>("phase_out_pos_db"), inPos);
            EXPECT_EQ(tick->getValue<double>("phase_out_neg_db"), inNeg);
        } else {
            EXPECT_NE(tick->getValue<double>("phase_out_pos_db"), inPos);
        }
        // The tick takes the extremes and leaves them at 0 for the next ones.
        EXPECT_EQ(engine.state->phase.inMax, 0.0f);   // taken by the tick
    }
}

TEST(Phase, NonFiniteSampleLeavesNoTraceAfterItsBlock) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(testing::Message() << bad << ", on " << on);
            DspState state;
            state.phase = designed(100.0, 0.5, 4, on);
            auto first = uniformNoise(2 * 256, 0.4f, 3);
            // Index 200 is frame 100, left channel, inside the first block.
            first[2 * 100] = bad;
            runPhase(state, first, 2);
            EXPECT_TRUE(std::isfinite(state.phase.inMax) && std::isfinite(state.phase.inMin));
            EXPECT_TRUE(std::isfinite(state.phase.outMax) && std::isfinite(state.phase.outMin));
            // The bad sample stays out of the extremes, which read only the finite noise within
            // ±0.4.
            EXPECT_LE(state.phase.inMax, 0.4f);
            EXPECT_GE(state.phase.inMin, -0.4f);

            // The next block is what a stage starting from rest makes of it.
            const auto next = uniformNoise(2 * 256, 0.4f, 4);
            auto ours = next;
            runPhase(state, ours, 2);
            DspState fresh;
            fresh.phase = designed(100.0, 0.5, 4, on);
            auto reference = next;
            runPhase(fresh, reference, 2);
            // Exact equality shows the memories after the bad block equal a fresh stage's, so
            // nothing of the NaN or infinity carries on.
            EXPECT_EQ(ours, reference);
        }
    }
}

TEST(Phase, SettersRedesignWithTheMirrorWhileRunningAndOnlyStoreWhileStopped) {
    NoMonitorThread noMonitor;
    EngineConfig config;
    config.phase.enabled = true;
    // This engine is constructed but never prepared, which here counts as stopped.
    VantorelEngine stopped(config);
    const double b0 = stopped.state->phase.allpass[0].b0;
    stopped.setPhaseParam("freq", 300.0);
    stopped.setPhaseParam("stages", 2.7);
    EXPECT_EQ(stopped.config.phase.freq, 300.0);
    // A stages value of 2.7 is stored as 2.
    EXPECT_EQ(stopped.config.phase.stages, 2);
    // The design is unchanged, so a stopped engine only stores the new values.
    EXPECT_EQ(stopped.state->phase.allpass[0].b0, b0);

    VantorelEngine running(config);
    running.prepareOffline(256);
    PhaseState& s = running.state->phase;
    // This memory is set by hand; the setters below must redesign without clearing filter
    // memories.
    s.allpass[1].z1[0] = 0.125;   // a memory that must survive
    struct Case {
        const char* key;
        double value;
        double freq;
        double q;
        int32_t stages;
    };
    // The cases run in order and each keeps the values before it. A q of 9 gives 5, stages 2.7
    // gives 2, 0 gives 1 and 9 gives 4. A freq of 50000 gives 9600, the expected design's base.
    const Case cases[] = {{"freq", 300.0, 300.0, 0.5, 4}, {"q", 9.0, 300.0, 5.0, 4}, {"stages", 2.7, 300.0, 5.0, 2},
                          {"stages", 0.0, 300.0, 5.0, 1}, {"stages", 9.0, 300.0, 5.0, 4},
                          {"freq", 50000.0, 9600.0, 5.0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        running.setPhaseParam(c.key, c.value);
        const PhaseState expected = designed(c.freq, c.q, c.stages);
        EXPECT_EQ(s.sectionCount, expected.sectionCount);
        // Only b0 is compared per section; it changes with every design.
        for (int m = 0; m < 4; ++m) EXPECT_EQ(s.allpass[m].b0, expected.allpass[m].b0) << m;
    }
    EXPECT_EQ(s.allpass[1].z1[0], 0.125);

    // Switched off, the cascade keeps its design: the chain runs it once more in the block it fades out in.
    running.setStageEnabled("phase", false);
    // Four sections and a non-identity first section show the design held.
    EXPECT_EQ(s.sectionCount, 4);
    EXPECT_FALSE(isIdentity(s.allpass[0]));
    // While off a setter designs with the mirror, so the cascade becomes identity.
    running.setPhaseParam("freq", 120.0);
    // The mirror now reads off, so the design is identity with a count of 0.
    EXPECT_EQ(s.sectionCount, 0);
    for (const Biquad& b : s.allpass) EXPECT_TRUE(isIdentity(b));
    // Switched on, it redesigns with its new state; memories stay.
    running.setStageEnabled("phase", true);
    // The stages, at 4, and q, at 5, come from the last cases above; 120 Hz comes from the setter
    // called while off.
    const PhaseState expected = designed(120.0, 5.0, 4);
    EXPECT_EQ(s.sectionCount, 4);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(s.allpass[m].b0, expected.allpass[m].b0) << m;
    EXPECT_EQ(s.allpass[1].z1[0], 0.125);
}

TEST(Phase, StartClearsMirrorsDesignsAndLogsItsLine) {
    struct Case {
        bool enabled;
        int32_t stages;
        double freq, q;
        const char* line;
    };
    const Case cases[] = {
        {true, 4, 100.0, 0.5,
         "VantorelEngine: Phase Rotator active, 4 all-pass stages @ base=100.0 Hz, Q=0.50 (cascade f / 2f / 4f / 8f)"},
        {true, 1, 250.0, 1.25,
         "VantorelEngine: Phase Rotator active, 1 all-pass stage @ base=250.0 Hz, Q=1.25 (cascade f / 2f / 4f / 8f)"},
        {true, 4, 9600.0, 0.5,
         "VantorelEngine: Phase Rotator active, 4 all-pass stages @ base=9600.0 Hz, Q=0.50 (cascade f / 2f / 4f / 8f)"},
        {false, 4, 100.0, 0.5, "VantorelEngine: Phase Rotator disabled (identity)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogRecorder log({"test.phase"});
        EngineConfig config;
        config.phase.enabled = c.enabled;
        config.phase.stages = c.stages;
        config.phase.freq = c.freq;
        config.phase.q = c.q;
        DspState state;
        // Memories are dirtied at indices 3 and 5 to show start clears them.
        for (Biquad& b : state.phase.allpass) b.z1[3] = b.z2[5] = 0.5;
        // Start runs at 48000 Hz with 2 channels and 256-frame blocks, and logs to the recorded
        // logger.
        startPhase(state, config, StageStart{kRate, 2, 256, Poco::Logger::get("test.phase")});
        EXPECT_EQ(state.phase.enabledMirror, c.enabled ? 1 : 0);
        // The count equals the configured stages when enabled and 0 when not.
        EXPECT_EQ(state.phase.sectionCount, c.enabled ? c.stages : 0);
        for (const Biquad& b : state.phase.allpass) {
            EXPECT_EQ(b.z1[3], 0.0);
            EXPECT_EQ(b.z2[5], 0.0);
        }
        EXPECT_EQ(isIdentity(state.phase.allpass[0]), !c.enabled);
        const auto lines = log.texts("test.phase", Poco::Message::PRIO_INFORMATION);
        // Exactly one information line per start, matching the expected text word for word,
        // including singular "stage" for 1.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
}

} // namespace phase_test
} // namespace
