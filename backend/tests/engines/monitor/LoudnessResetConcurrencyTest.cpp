// Loudness resets against the audio thread, run under ThreadSanitizer: resets that follow each other
// within one block never free a pair that block is still using, and resets, blocks and meters ticks can
// run side by side.
#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"

#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace loudness_reset_concurrency_test {
using namespace vantorel;

namespace {

constexpr uint32_t kFrames = 256;

std::thread noMonitor(VantorelEngine&) { return {}; }

struct OfflineEngine {
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;

    explicit OfflineEngine(EngineConfig config = EngineConfig{}) {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(std::move(config));
        engine->prepareOffline(kFrames);
    }
    ~OfflineEngine() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
};

bool waitFor(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// The audio thread is held inside a block, after it fed the output loudness state of the pair in use
// and before the leveller's step reads that same state, while two resets run. Both retired pairs must
// survive until the block has ended and another has begun; a state freed early would be read after its
// free.
TEST(LoudnessResetConcurrency, ResetsWithinOneBlockNeverFreeThePairThatBlockStillUses) {
    EngineConfig config;
    config.agc.enabled = true;
    OfflineEngine rig(config);
    VantorelEngine& engine = *rig.engine;
    DspState& s = *engine.state;

    std::atomic<bool> holdNextBlock{false}, inBlock{false}, release{false};
    std::atomic<int64_t> now{1'000'000'000};
    // The clock is read mid-block; every call moves on by 100 ms so that every block takes its readouts.
    engine.blockHooks.clock = [&] {
        if (holdNextBlock.exchange(false)) {
            inBlock = true;
            waitFor(release);
        }
        return now.fetch_add(100'000'000);
    };

    const std::vector<float> signal = test::sine(997.0, 0.1, 48000.0, kFrames);
    std::vector<float> out(signal.size());
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        while (!stop.load()) {
            engine.processBlock(out.data(), signal.data(), kFrames, 0);
            blocks.fetch_add(1);
        }
    });

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        release = false;
        inBlock = false;
        holdNextBlock = true;
        ASSERT_TRUE(waitFor(inBlock));
        engine.resetLoudness();
        engine.resetLoudness();
        {
            std::lock_guard<std::mutex> lock(engine.engineMutex);
            // Neither the pair the held block feeds nor the one retired with it may go yet.
            EXPECT_GE(s.retiredLoudness.size(), 2u);
        }
        release = true;
        const int seen = blocks.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (blocks.load() < seen + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    stop = true;
    audio.join();

    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        EXPECT_EQ(s.freeRetiredLoudness(), 0u);   // every block boundary passed
    }
    EXPECT_TRUE(std::isfinite(relaxedLoad(s.outMomentary)));
}

// Free-running: blocks, bursts of resets and meters ticks on three threads.
TEST(LoudnessResetConcurrency, ResetsBlocksAndTicksRunSideBySide) {
    OfflineEngine rig;
    VantorelEngine& engine = *rig.engine;
    std::atomic<int> ticks{0};
    engine.setBroadcaster([&ticks](const std::string&) { ticks.fetch_add(1); });

    const std::vector<float> signal = test::sine(997.0, 0.1, 48000.0, kFrames);
    std::vector<float> out(signal.size());
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load()) engine.processBlock(out.data(), signal.data(), kFrames, 0);
    });
    std::thread monitor([&] {
        while (!stop.load()) {
            engine.metersTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int burst = 0; burst < 15; ++burst) {
        for (int i = 0; i < 3; ++i) engine.resetLoudness();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    audio.join();
    monitor.join();
    EXPECT_GT(ticks.load(), 0);
    EXPECT_TRUE(std::isfinite(relaxedLoad(engine.state->inMomentary)));

    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.stop();
    }
    EXPECT_TRUE(engine.state->retiredLoudness.empty());
}

} // namespace loudness_reset_concurrency_test
} // namespace
