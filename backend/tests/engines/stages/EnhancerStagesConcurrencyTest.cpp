// The phase rotator, the high-frequency restoration and the transient restorer under ThreadSanitizer:
// the audio thread runs whole blocks (which feed the analyser), the analyser's thread updates the edge the
// restoration follows and takes the meters, and a control thread moves every key and switches the three
// stages off and on. Every value crossing threads is read and written whole, no meter exchange is lost to
// a block's write-back, and no output sample goes non-finite.
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/BoundedWait.h"
#include "support/NoMonitorThread.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {
namespace enhancer_stages_concurrency_test {
using namespace vantorel;

TEST(EnhancerStagesConcurrency, SettersSwitchesAnalyserAndMetersRaceTheChainCleanly) {
    test::NoMonitorThread noMonitor;
    EngineConfig config;
    config.phase.enabled = config.delos.enabled = config.natdyn.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(64);
    std::atomic<int> ticks{0};
    engine.setBroadcaster([&](const std::string&) { ticks.fetch_add(1); });

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        const auto in = test::pinkNoise(0.9, 64 * 64, 2, 13);
        std::vector<float> out(64 * 2);
        for (std::size_t at = 0; !stop.load(); at = (at + 128) % in.size()) {
            engine.processBlock(out.data(), in.data() + at, 64, 0);
            for (const float v : out)
                if (!std::isfinite(v)) finite = false;
            blocks.fetch_add(1);
        }
    });
    std::thread analyser([&] {
        while (!stop.load()) {
            engine.state->analyser.update(48000.0, true, 0.05);
            engine.metersTick();
        }
    });

    for (int i = 0; i < 300; ++i) {
        const double x = (i % 11) / 11.0;
        engine.setPhaseParam("freq", 20.0 + 9000.0 * x);
        engine.setPhaseParam("q", 0.1 + 5.0 * x);
        engine.setPhaseParam("stages", i % 5);
        engine.setDelosParam("freq", 10000.0 + 6000.0 * x);
        engine.setDelosParam("auto", i % 3 == 0 ? 0.0 : 1.0);
        engine.setDelosParam("amount_db", -60.0 * x);
        engine.setNatdynParam("amount", x);
        engine.setNatdynParam("max_db", 12.0 * x);
        engine.setNatdynParam("guard", 1.0 - x);
        engine.setNatdynParam("hi_split", 1500.0 + 4500.0 * x);
        engine.setNatdynParam("attack_ms", 0.1 + 5.0 * x);
        if (i % 5 == 0) {
            for (const char* id : {"phase", "delos", "natdyn"}) engine.setStageEnabled(id, false);
            for (const char* id : {"phase", "delos", "natdyn"}) engine.setStageEnabled(id, true);
        }
    }
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 200 && ticks.load() >= 20; }))
        << "the audio thread ran " << blocks.load() << " blocks and the analyser sent " << ticks.load()
        << " ticks in 20 s";
    stop = true;
    audio.join();
    analyser.join();
    EXPECT_TRUE(finite.load());
    EXPECT_TRUE(std::isfinite(engine.state->delos.addedEnergySum));
    EXPECT_TRUE(std::isfinite(engine.state->phase.outMax));
}

} // namespace enhancer_stages_concurrency_test
} // namespace
