// The nine-band gain control and the automatic equaliser under ThreadSanitizer: a control thread moves
// their keys, splits, band switches, solo, stage switches and learns, and reads the snapshot, while the
// audio thread runs whole blocks (chain, level loop and the automatic EQ's steps on a fast clock). Every
// value crossing threads is read and written whole, and no output sample goes non-finite.
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/BoundedWait.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace nine_band_stages_concurrency_test {
using namespace vantorel;

TEST(NineBandStagesConcurrency, ControlChangesRaceTheAudioThreadCleanly) {
    EngineConfig config;
    config.mbagc.enabled = config.autoeq.enabled = true;
    config.mbagc.track_db_per_s = 10.0;
    config.autoeq.speed_db_per_s = 5.0;
    VantorelEngine engine(config);
    engine.prepareOffline(64);
    // Every block is a step: 50 ms of clock per block.
    std::atomic<int64_t> clock{1'000'000'000};
    engine.blockHooks.clock = [&clock] { return clock.fetch_add(50'000'000, std::memory_order_relaxed); };
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};

    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        const auto in = test::pinkNoise(0.9, 64 * 16, 2, 31);
        std::vector<float> out(64 * 2);
        for (int i = 0; !stop.load(); ++i) {
            engine.processBlock(out.data(), in.data() + (i % 16) * 128, 64, 0);
            for (const float s : out)
                if (!std::isfinite(s)) finite = false;
            blocks.fetch_add(1);
        }
    });

    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            const double x = (i % 11) / 11.0;
            const std::string split = "split" + std::to_string(i % 8);
            engine.setMbagcParam(split, 40.0 + 15000.0 * x);
            engine.setAutoeqParam(split, 40.0 + 15000.0 * x);
            engine.setMbagcParam("range_db", 36.0 * x);
            engine.setMbagcParam("track_db_per_s", 10.0 * x);
            engine.setMbagcBandParam(i % 9, "target_dbfs", -60.0 * x);
            engine.setMbagcBandParam((i + 3) % 9, "enabled", i % 4 != 0);
            engine.setAutoeqParam("range_db", 18.0 * x);
            engine.setAutoeqParam("strength", x);
            engine.setAutoeqParam("gate_dbfs", -80.0 + 40.0 * x);
            engine.setAutoeqBandParam(i % 9, "target_rel_db", -30.0 * x);
            engine.setAutoeqBandParam((i + 5) % 9, "enabled", i % 3 != 0);
            engine.setSolo("mbagc", i % 10 - 1);
            engine.setSolo("autoeq", (i + 5) % 10 - 1);
            if (i % 7 == 0) engine.learnAutoeqTarget();
            if (i % 13 == 0) (void)engine.paramsSnapshot();
            if (i % 25 == 0)
                for (const char* id : {"mbagc", "autoeq"}) engine.setStageEnabled(id, i % 50 != 0);
        }
    });

    control.join();
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 50; }))
        << "the audio thread ran fewer than 50 blocks in 20 s";
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    engine.running = false;
}

} // namespace nine_band_stages_concurrency_test
} // namespace
