// The loudness reset: its lines, the measurements starting over from the next block, the leveller
// starting again, and the retired loudness states living on until no block can still be feeding them.
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Agc.h"

#include "support/Deadline.h"
#include "support/LogCapture.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace loudness_reset_test {
using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

constexpr uint32_t kFrames = 480;   // 10 ms at 48 kHz
constexpr int64_t kBlockNs = 10'000'000;

std::thread noMonitor(VantorelEngine&) { return {}; }

// An engine prepared for offline rendering, without its monitor thread, whose block handler runs on
// audio time.
struct OfflineEngine {
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;
    int64_t nowNs = 1'000'000'000;

    explicit OfflineEngine(EngineConfig config = EngineConfig{}, bool prepared = true) {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(std::move(config));
        if (prepared) engine->prepareOffline(kFrames);
        engine->blockHooks.clock = [this] { return nowNs; };
    }
    ~OfflineEngine() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    DspState& s() { return *engine->state; }

    // Plays a stereo sine of this peak level for the given time, block by block.
    void play(double amplitude, double seconds) {
        const std::size_t blocks = static_cast<std::size_t>(seconds * 100.0);
        const std::vector<float> signal = test::sine(997.0, amplitude, 48000.0, blocks * kFrames);
        std::vector<float> out(kFrames * 2);
        for (std::size_t b = 0; b < blocks; ++b) {
            nowNs += kBlockNs;
            engine->processBlock(out.data(), signal.data() + b * kFrames * 2, kFrames, 0);
        }
    }
};

} // namespace

TEST(LoudnessResetTest, WhileStoppedOnlySaysSo) {
    OfflineEngine rig(EngineConfig{}, false);
    LogCapture log("vantorel.engine");
    rig.engine->resetLoudness();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(log.texts()[0], "loudness reset requested while stopped -- nothing to do");
    EXPECT_EQ(rig.s().loudnessPair, 0);
    EXPECT_EQ(rig.s().agc.restartRequest.posted, 0u);
}

// A start or stop holds the engine mutex (for seconds when a JACK server is lost); the reset does not wait
// that out: the start measures afresh itself. It gives up after its wait with a line and changes nothing.
TEST(LoudnessResetTest, AResetDoesNotWaitOutAStartOrStopThatHoldsTheEngine) {
    OfflineEngine rig;
    LogCapture log("vantorel.engine");
    std::lock_guard<std::mutex> held(rig.engine->engineMutex);   // as a start in progress holds it
    const auto before = std::chrono::steady_clock::now();
    {
        test::Deadline bound("a loudness reset beside a held engine mutex", std::chrono::seconds(10));
        std::thread other([&] { rig.engine->resetLoudness(); });
        other.join();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, VantorelEngine::kLoudnessResetLockWait);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"loudness reset requested while the engine is being started or "
                                                    "stopped -- the start measures afresh"});
    EXPECT_EQ(rig.s().loudnessPair, 0);
    EXPECT_EQ(rig.s().agc.restartRequest.posted, 0u);
}

TEST(LoudnessResetTest, TheIntegratedMeasurementsStartOverFromTheNextBlock) {
    OfflineEngine rig;
    rig.play(0.5, 2.0);   // about -6 LUFS for a stereo sine of that peak
    EXPECT_NEAR(rig.s().inIntegrated, -6.0, 0.3);
    EXPECT_NEAR(rig.s().outIntegrated, -6.0, 0.3);

    LogCapture log("vantorel.engine");
    rig.engine->resetLoudness();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"loudness measurement reset (momentary + integrated)"});
    EXPECT_EQ(rig.s().loudnessPair, 1);

    // Without the reset, a second of -30 after two seconds of -6 would still read far above -30.
    rig.play(0.0316, 1.0);
    EXPECT_NEAR(rig.s().inIntegrated, -30.0, 0.3);
    EXPECT_NEAR(rig.s().outIntegrated, -30.0, 0.3);
    EXPECT_NEAR(rig.s().inMomentary, -30.0, 0.3);

    // And again, onto the other pair.
    rig.engine->resetLoudness();
    EXPECT_EQ(rig.s().loudnessPair, 0);
    rig.play(0.1, 1.0);
    EXPECT_NEAR(rig.s().inIntegrated, -20.0, 0.3);
}

TEST(LoudnessResetTest, TheLevellerStartsAgainFromTheNextBlock) {
    EngineConfig config;
    config.agc.enabled = true;
    OfflineEngine rig(config);
    rig.play(0.05, 4.0);   // well below the -23 LUFS target: the leveller raises its gain
    ASSERT_GT(rig.s().agcGainDb, 0.0);
    const int64_t stepBefore = rig.s().agcStepAt;
    ASSERT_NE(stepBefore, 0);

    rig.engine->resetLoudness();
    // Handed to the audio thread: nothing changes before its next block.
    EXPECT_GT(rig.s().agcGainDb, 0.0);
    EXPECT_GT(rig.s().agc.controller.gainDb, 0.0);

    rig.play(0.05, 0.01);   // one block
    EXPECT_EQ(rig.s().agcGainDb, 0.0);
    EXPECT_EQ(rig.s().agc.controller.gainDb, 0.0);
    EXPECT_EQ(rig.s().agc.history.count, 0);
    // The step schedule began again with that block: its first step comes 40 ms later.
    EXPECT_EQ(rig.s().agcStepAt, rig.nowNs);
}

TEST(LoudnessResetTest, AFailedCreationKeepsMeasuringWithThePairInUse) {
    OfflineEngine rig;
    rig.play(0.5, 1.0);
    rig.engine->config.sampleRate = 1;   // no loudness state can be made for this rate
    LogCapture log("vantorel.engine");
    rig.engine->resetLoudness();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(log.texts()[0], "loudness reset: ebur128_init failed -- keeping the old states");
    EXPECT_EQ(rig.s().loudnessPair, 0);
    EXPECT_EQ(rig.s().agc.restartRequest.posted, 0u);
    rig.play(0.5, 1.0);
    EXPECT_NEAR(rig.s().inIntegrated, -6.0, 0.3);   // the old measurement went on
}

TEST(LoudnessResetTest, RetiredStatesAreFreedOnlyAfterTheAudioThreadPassedABlockBoundary) {
    OfflineEngine rig;
    rig.play(0.5, 0.1);
    DspState& s = rig.s();

    // Two resets without a block between them: the pair the audio thread last fed is still retired,
    // not freed, and so is the one retired before it.
    rig.engine->resetLoudness();
    LoudnessMeter* firstRetired = s.retiredLoudness.at(0).in;
    rig.engine->resetLoudness();
    ASSERT_EQ(s.retiredLoudness.size(), 2u);
    EXPECT_EQ(s.retiredLoudness[0].in, firstRetired);
    EXPECT_EQ(s.freeRetiredLoudness(), 2u);

    // One block later both may go, and the next reset frees them before retiring its own pair.
    rig.play(0.5, 0.01);
    rig.engine->resetLoudness();
    EXPECT_EQ(s.retiredLoudness.size(), 1u);
    EXPECT_EQ(s.freeRetiredLoudness(), 1u);
    rig.play(0.5, 0.01);
    EXPECT_EQ(s.freeRetiredLoudness(), 0u);
    EXPECT_TRUE(s.retiredLoudness.empty());

    // Stopping frees whatever is still retired.
    rig.engine->resetLoudness();
    EXPECT_EQ(s.retiredLoudness.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(rig.engine->engineMutex);
        rig.engine->stop();
    }
    EXPECT_TRUE(s.retiredLoudness.empty());
    EXPECT_EQ(s.inLoudness[0], nullptr);
    EXPECT_EQ(s.inLoudness[1], nullptr);
}

// The leveller's part of the reset is one request: a dry render leaves it, the next real block serves it
// once, and with audio stopped it is done at once.
TEST(LoudnessResetTest, TheLevellerRestartIsServedOnceAndNeverByADryRender) {
    OfflineEngine rig;
    DspState& s = rig.s();
    auto moveLeveller = [&s] {
        s.agc.controller.gainDb = 4.0;
        s.agc.history.count = 3;
        s.agcGainDb = 4.0;
        s.agcStepAt = 123;
    };
    moveLeveller();
    restartLeveller(s, true);
    std::vector<float> in(kFrames * 2, 0.1f), out(in.size());
    processChain(*rig.engine, out.data(), in.data(), kFrames, true);
    EXPECT_EQ(s.agcGainDb, 4.0);
    EXPECT_EQ(s.agcStepAt, 123);
    processChain(*rig.engine, out.data(), in.data(), kFrames, false);
    EXPECT_EQ(s.agcGainDb, 0.0);
    EXPECT_EQ(s.agc.controller.gainDb, 0.0);
    EXPECT_EQ(s.agc.history.count, 0);
    EXPECT_EQ(s.agcStepAt, 0);
    moveLeveller();
    processChain(*rig.engine, out.data(), in.data(), kFrames, false);
    EXPECT_EQ(s.agcGainDb, 4.0);   // served once only
    EXPECT_EQ(s.agcStepAt, 123);

    restartLeveller(s, false);
    EXPECT_EQ(s.agcGainDb, 0.0);
    EXPECT_EQ(s.agc.history.count, 0);
    EXPECT_EQ(s.agcStepAt, 0);
}

} // namespace loudness_reset_test
} // namespace
