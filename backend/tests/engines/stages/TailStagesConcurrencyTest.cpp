// The soft clipper, the limiter and the leveller while a control thread changes them and switches them
// off and on, under ThreadSanitizer: the audio thread runs whole blocks (the leveller's steps included)
// on audio time, and every value it reads arrives whole.
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"

#include "support/BoundedWait.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {
namespace tail_stages_concurrency_test {
using namespace vantorel;

TEST(TailStagesConcurrency, SettersAndSwitchesRaceWholeBlocksCleanly) {
    EngineConfig config;
    config.softclip.enabled = true;
    config.brickwall.enabled = true;
    config.agc.enabled = true;
    config.agc.window_s = 10.0;
    VantorelEngine engine(config);
    engine.prepareOffline(64);
    // Audio time: each block moves the clock by 20 ms, so the leveller steps every other block.
    int64_t now = 1'000'000'000;
    engine.blockHooks.clock = [&now] { return now; };

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        const auto in = test::pinkNoise(1.2, 64 * 50, 2, 3);
        std::vector<float> out(64 * 2);
        for (std::size_t at = 0; !stop.load(); at = (at + 128) % in.size()) {
            engine.processBlock(out.data(), in.data() + at, 64, 0);
            now += 20'000'000;
            for (const float v : out)
                if (!std::isfinite(v)) finite = false;
            blocks.fetch_add(1);
        }
    });

    for (int i = 0; i < 400; ++i) {
        const double x = (i % 11) / 11.0;
        engine.setBrickwallParam("lookahead_ms", 0.1 + 19.9 * x);
        engine.setBrickwallParam("oversample", i % 2);
        engine.setBrickwallParam("ceiling_db", -6.0 * x);
        engine.setBrickwallParam("attack_ms", 0.05 + x);
        engine.setSoftclipParam("threshold_db", -12.0 * x);
        engine.setSoftclipParam("ceiling_db", -6.0 * x);
        engine.setSoftclipParam("knee", 0.1 + 5.0 * x);
        engine.setAgcParam("target_lufs", -30.0 + 20.0 * x);
        engine.setAgcParam("max_gain_db", 24.0 * x);
        engine.setAgcParam("boost_db", 6.0 * x);
        if (i % 5 == 0) {
            for (const char* id : {"softclip", "brickwall", "agc"}) engine.setStageEnabled(id, false);
            for (const char* id : {"softclip", "brickwall", "agc"}) engine.setStageEnabled(id, true);
        }
        if (i % 50 == 0) (void)engine.paramsSnapshot();
    }
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 200; }))
        << "the audio thread ran fewer than 200 blocks in 20 s";
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_TRUE(std::isfinite(engine.state->agcGainDb));
}

} // namespace tail_stages_concurrency_test
} // namespace
