// The loudness leveller: its controller and long-window estimate, its reset and snapshot object, and the
// closed loop around the whole chain, driven by audio time and read back by ffmpeg's ebur128 filter.
#include "engines/frame/BlockHandler.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Agc.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

namespace {
namespace agc_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr double kStepS = 0.04;

double powerOf(double db) { return std::pow(10.0, db / 10.0); }
double dbOf(double power) { return 10.0 * std::log10(power); }

// Steps the controller against a programme of constant loudness: what the meter reads is the programme
// plus the gain the controller applied after its last step.
double runLoop(AgcController& controller, const AgcParams& params, double programmeLufs, int steps) {
    double applied = controller.gainDb + controller.boostDb;
    for (int i = 0; i < steps; ++i) applied = controller.step(programmeLufs + applied, kStepS, params);
    return applied;
}

// An engine whose block handler runs on audio time: the clock moves by one block per block.
struct AudioTimeEngine {
    explicit AudioTimeEngine(EngineConfig config, uint32_t frames = 256) : frames(frames) {
        engine = std::make_unique<VantorelEngine>(config);
        engine->prepareOffline(frames);
        engine->blockHooks.clock = [this] { return nowNs; };
    }

    // Processes the signal block by block, advancing the clock by each block's duration.
    std::vector<float> run(const std::vector<float>& input) {
        std::vector<float> output(input.size());
        runInto(input, output);
        return output;
    }

    void runInto(const std::vector<float>& input, std::vector<float>& output) {
        const std::size_t block = std::size_t(frames) * engine->config.channels;
        for (std::size_t at = 0; at + block <= input.size() && at + block <= output.size(); at += block) {
            engine->processBlock(output.data() + at, input.data() + at, frames, 0);
            advance(frames);
        }
    }

    void advance(uint32_t blockFrames) {
        exactNs += 1e9 * blockFrames / engine->config.sampleRate;
        nowNs = static_cast<int64_t>(exactNs);
    }

    uint32_t frames;
    std::unique_ptr<VantorelEngine> engine;
    double exactNs = 1e9;
    int64_t nowNs = 1'000'000'000;
};

struct ShortTerm {
    double timeS;
    double lufs;
};

// ffmpeg's ebur128 filter: the short-term loudness it logs every 100 ms.
std::vector<ShortTerm> ffmpegShortTerm(const std::vector<float>& signal, unsigned channels, double rate) {
    TemporaryFolder folder;
    const std::string file = folder.file("levelled.f32");
    writeRawFloat(file, signal);
    const PeerResult result =
        runPeer("ffmpeg", {"-nostats", "-hide_banner", "-f", "f32le", "-ar", std::to_string(int(rate)), "-ac",
                           std::to_string(channels), "-i", file, "-af", "ebur128", "-f", "null", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<ShortTerm> values;
    const std::regex line(R"(t:\s*([0-9.]+)\s.*?S:\s*(-?[0-9.]+))");
    std::istringstream lines(result.output);
    std::string text;
    std::smatch match;
    while (std::getline(lines, text))
        if (std::regex_search(text, match, line)) values.push_back({std::stod(match[1]), std::stod(match[2])});
    return values;
}

} // namespace

// --- Controller ---------------------------------------------------------------------------------------------

TEST(AgcController, InsideTheToleranceTheGainStaysOutsideItMovesAtItsRateUntilWithinAHundredthOfALu) {
    const AgcParams params;   // target -23, tolerance 0.8, up 0.3 dB/s, down 0.8 dB/s
    AgcController held;
    EXPECT_EQ(runLoop(held, params, -23.5, 100), 0.0);
    EXPECT_FALSE(held.moving);

    // 1 LU too quiet: 0.012 dB per 40 ms step until the error is at most 0.05 LU.
    AgcController rising;
    EXPECT_NEAR(rising.step(-24.0, kStepS, params), 0.012, 1e-12);
    EXPECT_TRUE(rising.moving);
    EXPECT_EQ(rising.direction, 1);
    const double settled = runLoop(rising, params, -24.0, 200);
    EXPECT_GE(settled, 0.95);
    EXPECT_LT(settled, 0.95 + 0.012);
    EXPECT_FALSE(rising.moving);
    EXPECT_EQ(rising.direction, 0);
    EXPECT_EQ(runLoop(rising, params, -24.0, 50), settled);   // arrived: at rest inside the tolerance

    // 2 LU too loud: 0.032 dB per step down.
    AgcController falling;
    EXPECT_NEAR(falling.step(-21.0, kStepS, params), -0.032, 1e-12);
    EXPECT_NEAR(runLoop(falling, params, -21.0, 300), -1.95, 0.033);
}

TEST(AgcController, LimitsApplyAtTheNextStepAndTheGainNeverPassesThem) {
    AgcParams params;
    AgcController controller;
    EXPECT_EQ(runLoop(controller, params, -60.0 + 23.0 - 40.0, 1), 0.0);   // below the gate: held
    EXPECT_NEAR(runLoop(controller, params, -40.0, 2000), 12.0, 1e-12);   // far too quiet: up to max_gain_db

    params.max_gain_db = 6.0;
    // Even a step that holds (silence below the gate) applies the lower limit.
    EXPECT_EQ(controller.step(-70.0, kStepS, params), 6.0);
    EXPECT_EQ(controller.gainDb, 6.0);

    AgcController down;
    params.max_atten_db = -3.0;
    EXPECT_NEAR(runLoop(down, params, 0.0, 2000), -3.0, 1e-12);
}

TEST(AgcController, HoldsOnUnusableMeasurementsAndNeverTurnsThemIntoNaN) {
    const AgcParams params;
    struct Case {
        const char* what;
        double loudness, dtS;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{"silence", -inf, kStepS}, Case{"at the gate", -50.0, kStepS},
                         Case{"no meter", -1000.0, kStepS}, Case{"not a number", std::nan(""), kStepS},
                         Case{"louder than anything", inf, kStepS}, Case{"stalled stream", -30.0, 5.01},
                         Case{"clock went back", -30.0, -0.04}, Case{"no time passed", -30.0, 0.0}}) {
        SCOPED_TRACE(c.what);
        AgcController controller;
        controller.gainDb = 2.0;
        const double out = controller.step(c.loudness, c.dtS, params);
        EXPECT_EQ(out, 2.0);
        EXPECT_FALSE(controller.moving);
    }
    AgcController justInTime;
    EXPECT_GT(justInTime.step(-30.0, 5.0, params), 0.0);   // 5 s is still a usable step
}

TEST(AgcController, BoostRisesFarBelowTheTargetAndIsTakenBackBeforeTheGainFalls) {
    AgcParams params;
    params.boost_db = 6.0;
    params.boost_rate = 1.0;
    params.boost_below_lu = 8.0;
    params.max_gain_db = 0.0;   // isolate the boost
    AgcController controller;
    for (int i = 1; i <= 250; ++i) {
        controller.step(-33.0, kStepS, params);   // 10 LU below the target
        if (i == 100) {
            EXPECT_NEAR(controller.boostDb, 4.0, 1e-9);   // 1 dB per second
        }
    }
    EXPECT_EQ(controller.boostDb, 6.0);

    // Above the target: the boost falls by the smaller of the overshoot and max(rate, down) x dt.
    params.max_gain_db = 12.0;
    controller.gainDb = 2.0;
    const double before = controller.boostDb;
    EXPECT_NEAR(controller.step(-22.0, kStepS, params), 2.0 + before - 0.04, 1e-12);
    EXPECT_NEAR(controller.step(-22.99, kStepS, params), 2.0 + before - 0.05, 1e-12);   // overshoot 0.01
    for (int i = 0; i < 200 && controller.boostDb > 0.0; ++i) {
        controller.step(-21.0, kStepS, params);
        if (controller.boostDb > 0.0) {
            ASSERT_EQ(controller.gainDb, 2.0) << "the gain waits for the boost";
        }
    }
    EXPECT_EQ(controller.boostDb, 0.0);
    controller.step(-21.0, kStepS, params);
    EXPECT_LT(controller.gainDb, 2.0);   // now the gain itself comes down
}

// --- Long-window estimate -------------------------------------------------------------------------------------

TEST(AgcHistory, TheLevellersOwnGainIsTheMeanOfTheStepsOfTheLastThreeSeconds) {
    AgcHistory history;
    for (const double gain : {1.0, 2.0, 3.0, 4.0}) history.windowLoudness(-1000.0, gain, 1.0, 10.0, -50.0);
    EXPECT_EQ(history.count, 4);
    // Entries newest first: 7 (this step), 4, 3; their steps reach 3 s, so 2 and 1 are left out.
    const double estimate = history.windowLoudness(-20.0, 7.0, 1.0, 10.0, -50.0);
    EXPECT_NEAR(estimate, -20.0 - (7.0 + 4.0 + 3.0) / 3.0 + 7.0, 1e-9);
    EXPECT_TRUE(history.primed);

    // Steps beyond 5 s and steps that are not positive leave no entry; the ring keeps 128.
    history.windowLoudness(-20.0, 0.0, 6.0, 10.0, -50.0);
    history.windowLoudness(-20.0, 0.0, 0.0, 10.0, -50.0);
    EXPECT_EQ(history.count, 5);
    for (int i = 0; i < 300; ++i) history.windowLoudness(-20.0, 0.0, kStepS, 10.0, -50.0);
    EXPECT_EQ(history.count, AgcHistory::kEntries);
    EXPECT_EQ(history.writeIndex, (5 + 300) % AgcHistory::kEntries);
}

TEST(AgcHistory, RisesAreTakenAtOnceAndHeldFallsGlideWithTheWindowAndDeepFallsJumpAfterEightSeconds) {
    const double window = 10.0;
    auto steady = [&](AgcHistory& h, double lufs, double seconds) {
        double estimate = 0.0;
        for (int i = 0; i < int(std::lround(seconds / kStepS)); ++i)
            estimate = h.windowLoudness(lufs, 0.0, kStepS, window, -50.0);
        return estimate;
    };

    AgcHistory rise;
    steady(rise, -30.0, 20.0);
    EXPECT_NEAR(rise.windowLoudness(-25.0, 0.0, kStepS, window, -50.0), -25.0, 1e-9);   // 5 dB up: at once
    EXPECT_NEAR(rise.holdS, 5.0, 1e-12);
    EXPECT_NEAR(steady(rise, -24.0, 1.0), -24.0, 1e-9);   // further rises during the hold, too

    // A 3 dB fall once the hold is over follows with the window's time constant.
    AgcHistory glide;
    steady(glide, -20.0, 20.0);
    EXPECT_EQ(glide.holdS, 0.0);
    const double after = steady(glide, -23.0, window);
    const double expected = dbOf(powerOf(-23.0) + (powerOf(-20.0) - powerOf(-23.0)) * std::exp(-1.0));
    EXPECT_NEAR(after, expected, 1e-6);

    // A 10 dB fall glides the same way until 8 s of it, then the average jumps to its mean power.
    AgcHistory deep;
    steady(deep, -20.0, 20.0);
    double gliding = 0.0;
    for (int i = 0; i < 199; ++i) gliding = deep.windowLoudness(-30.0, 0.0, kStepS, window, -50.0);
    EXPECT_GT(gliding, -25.0);
    EXPECT_NEAR(deep.windowLoudness(-30.0, 0.0, kStepS, window, -50.0), -30.0, 1e-9);
    EXPECT_EQ(deep.dropTimeS, 0.0);
    EXPECT_EQ(deep.dropEnergy, 0.0);
}

TEST(AgcHistory, UnusableLoudnessPassesThroughUntouched) {
    AgcHistory history;
    history.windowLoudness(-20.0, 0.0, kStepS, 10.0, -50.0);
    const double power = history.averagePower;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(history.windowLoudness(-inf, 1.0, kStepS, 10.0, -50.0), -inf);
    EXPECT_EQ(history.windowLoudness(-55.0, 1.0, kStepS, 10.0, -50.0), -55.0);
    EXPECT_TRUE(std::isnan(history.windowLoudness(std::nan(""), 1.0, kStepS, 10.0, -50.0)));
    EXPECT_EQ(history.averagePower, power);
    EXPECT_EQ(history.count, 4);   // the steps are still written
}

// --- The stage in the engine ----------------------------------------------------------------------------------

TEST(Agc, SwitchingOffResetsTheLevellerWhileStoppedAndWhileRunning) {
    EngineConfig config;
    config.agc.enabled = true;
    VantorelEngine engine(config);
    auto dirty = [](DspState& s) {
        s.agc.controller = AgcController{4.0, 1.0, true, 1};
        s.agc.history.count = 9;
        s.agc.history.primed = true;
        s.agc.history.averagePower = 0.5;
        s.agcGainDb = 5.0;
        s.agcBoostDb = 1.0;
    };
    auto isReset = [](const DspState& s) {
        return s.agc.controller.gainDb == 0.0 && s.agc.controller.boostDb == 0.0 && !s.agc.controller.moving &&
               s.agc.controller.direction == 0 && s.agc.history.count == 0 && !s.agc.history.primed &&
               s.agc.history.averagePower == 0.0 && s.agcGainDb == 0.0 && s.agcBoostDb == 0.0;
    };
    dirty(*engine.state);
    engine.setStageEnabled("agc", false);
    EXPECT_TRUE(isReset(*engine.state));

    engine.setStageEnabled("agc", true);
    engine.prepareOffline(256);
    dirty(*engine.state);
    engine.setStageEnabled("agc", false);
    EXPECT_FALSE(isReset(*engine.state));   // the audio thread's state: reset at its next block
    std::vector<float> block(512, 0.0f), out(512);
    engine.processBlock(out.data(), block.data(), 256, 0);
    EXPECT_TRUE(isReset(*engine.state));
}

TEST(Agc, MetersReportGainAndBoostOnlyWhileOn) {
    DspState state;
    state.agcGainDb = 4.5;
    state.agcBoostDb = 1.5;
    const AgcMeterReadout on = readAgcMeters(state, true);
    EXPECT_EQ(on.trimDb, 4.5);
    EXPECT_EQ(on.boostDb, 1.5);
    const AgcMeterReadout off = readAgcMeters(state, false);
    EXPECT_EQ(off.trimDb, 0.0);
    EXPECT_EQ(off.boostDb, 0.0);
    EXPECT_EQ(state.agcGainDb, 4.5);   // read, not taken
}

TEST(Agc, EngineStartLeavesTheLevellerWhereItWas) {
    EngineConfig config;
    config.agc.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(256);
    engine.state->agc.controller.gainDb = 3.5;
    engine.state->agcGainDb = 3.5;
    engine.state->agc.history.count = 7;
    engine.prepareOffline(256);
    EXPECT_EQ(engine.state->agc.controller.gainDb, 3.5);
    EXPECT_EQ(engine.state->agcGainDb, 3.5);
    EXPECT_EQ(engine.state->agc.history.count, 7);
}

TEST(Agc, SnapshotWritesTheStageAsAgcR128) {
    EngineConfig config;
    config.agc.enabled = true;
    VantorelEngine engine(config);
    engine.setAgcParam("target_lufs", -16.0);
    engine.setAgcParam("window_s", 1.0);   // held at 3
    Poco::JSON::Parser parser;
    const auto root = parser.parse(engine.paramsSnapshot()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_FALSE(root->has("agc"));
    ASSERT_TRUE(root->has("agc_r128"));
    const auto agc = root->getObject("agc_r128");
    EXPECT_TRUE(agc->getValue<bool>("enabled"));
    EXPECT_EQ(agc->getValue<double>("target_lufs"), -16.0);
    EXPECT_EQ(agc->getValue<double>("window_s"), 3.0);
    EXPECT_EQ(agc->size(), 12u);
}

TEST(Agc, StepsFollowAudioTimeHoldOnLongGapsAndUseTheHistoryOnlyForLongWindows) {
    platform::ScopedFlushToZero ftz;
    for (const double window : {3.0, 10.0}) {
        SCOPED_TRACE(window);
        EngineConfig config;
        config.agc.enabled = true;
        config.agc.window_s = window;
        AudioTimeEngine rig(config);
        DspState& s = *rig.engine->state;
        const std::size_t blocks = 48000 * 5 / 256;
        rig.run(pinkNoise(0.05, blocks * 256, 2, 4));   // well below the target: the gain rises
        const double gain = s.agc.controller.gainDb;
        EXPECT_GT(gain, 0.0);
        // The first block starts the clock; then a step every 8 blocks of 5.33 ms, the first to reach 40 ms.
        const int steps = int((blocks - 1) / 8);
        EXPECT_EQ(s.agc.history.count, window > 3.0 ? std::min(AgcHistory::kEntries, steps) : 0);

        // A stall of more than 5 s: the first step after it holds and writes no history.
        const int32_t count = s.agc.history.count;
        const int32_t index = s.agc.history.writeIndex;
        rig.exactNs += 6e9;
        rig.nowNs = static_cast<int64_t>(rig.exactNs);
        std::vector<float> block(512, 0.1f), out(512);
        rig.engine->processBlock(out.data(), block.data(), 256, 0);
        EXPECT_EQ(s.agc.controller.gainDb, gain);
        EXPECT_EQ(s.agc.history.count, count);
        EXPECT_EQ(s.agc.history.writeIndex, index);
    }
}

TEST(Agc, SilenceFreezesTheGainWithoutNaN) {
    platform::ScopedFlushToZero ftz;
    for (const double window : {3.0, 10.0}) {
        SCOPED_TRACE(window);
        EngineConfig config;
        config.agc.enabled = true;
        config.agc.window_s = window;
        AudioTimeEngine rig(config);
        DspState& s = *rig.engine->state;
        rig.run(pinkNoise(0.05, 48000 * 2, 2, 8));
        const double gain = s.agcGainDb;
        const auto out = rig.run(std::vector<float>(48000 * 2 * 6, 0.0f));
        EXPECT_TRUE(std::isfinite(s.agcGainDb));
        EXPECT_TRUE(std::isfinite(s.agc.history.averagePower));
        EXPECT_NEAR(s.agcGainDb, gain, 0.3 * 3.0);   // at most the 3 s the short-term loudness takes to fall
        for (const float v : out) ASSERT_TRUE(std::isfinite(v));
        const double frozen = s.agcGainDb;
        rig.run(std::vector<float>(48000 * 2 * 2, 0.0f));
        EXPECT_EQ(s.agcGainDb, frozen);
    }
}

TEST(Agc, ClosedLoopBringsTheOutputToTheTargetAsFfmpegMeasuresIt) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    struct Case {
        double targetLufs, inputPeak, windowS, seconds;
    };
    // Pink noise peaking at 0.1 reads about -29 LUFS, at 0.9 about -10 LUFS.
    for (const Case c : {Case{-23.0, 0.1, 3.0, 60.0}, Case{-16.0, 0.9, 3.0, 40.0}, Case{-20.0, 0.1, 10.0, 70.0}}) {
        SCOPED_TRACE(testing::Message() << c.targetLufs << " LUFS, window " << c.windowS);
        EngineConfig config;
        config.agc.enabled = true;
        config.agc.target_lufs = c.targetLufs;
        config.agc.window_s = c.windowS;
        AudioTimeEngine rig(config);
        const std::size_t frames = std::size_t(48000 * c.seconds) / 256 * 256;
        const auto output = rig.run(pinkNoise(c.inputPeak, frames, 2, 21));

        const auto shortTerm = ffmpegShortTerm(output, 2, 48000.0);
        ASSERT_FALSE(shortTerm.empty());
        const double end = shortTerm.back().timeS;
        std::size_t checked = 0;
        double worst = 0.0;
        for (const ShortTerm& st : shortTerm) {
            if (st.timeS < end - 10.0) continue;
            ++checked;
            worst = std::max(worst, std::fabs(st.lufs - c.targetLufs));
        }
        std::cout << "target " << c.targetLufs << " LUFS, window " << c.windowS << " s: gain "
                  << rig.engine->state->agcGainDb << " dB, largest short-term error over the last 10 s " << worst
                  << " LU\n";
        EXPECT_GE(checked, 95u);
        EXPECT_LE(worst, config.agc.tolerance_lu);
    }
}

TEST(TailStages, RunWithoutAllocating) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.agc.enabled = true;
    config.agc.window_s = 10.0;
    config.agc.boost_db = 3.0;
    config.softclip.enabled = true;
    config.brickwall.enabled = true;
    config.brickwall.lookahead_ms = 20.0;
    AudioTimeEngine rig(config);
    const auto input = pinkNoise(1.5, 48000, 2, 2);
    rig.run(input);   // first blocks out of the way
    std::vector<float> output(input.size());
    AllocationCounter counter;
    rig.runInto(input, output);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_LT(rig.engine->state->brickwall.brickwallGain, 1.0f);
    EXPECT_NE(rig.engine->state->agcGainDb, 0.0);
}

} // namespace agc_test
} // namespace
