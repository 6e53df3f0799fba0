// The three compressors under ThreadSanitizer: a control thread moves their parameters, band switches,
// detector modes, splits, solo and stage switches while the audio thread runs the chain on loud input.
// Every value crossing threads is read and written whole, and no output sample goes non-finite, even
// while a knee shrinks to 0 between the glue stage's design and its per-sample reads.
#include "engines/frame/ProcessChain.h"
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
namespace compressors_concurrency_test {
using namespace vantorel;

TEST(CompressorsConcurrency, ControlChangesRaceTheAudioThreadCleanly) {
    EngineConfig config;
    config.mbc.enabled = config.msc.enabled = config.glue.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(64);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};

    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        const auto in = test::pinkNoise(0.9, 64 * 16, 2, 31);
        std::vector<float> out(64 * 2);
        for (int i = 0; !stop.load(); ++i) {
            const float* block = in.data() + (i % 16) * 128;
            processChain(engine, out.data(), block, 64, i % 5 == 0);
            for (const float s : out)
                if (!std::isfinite(s)) finite = false;
            blocks.fetch_add(1);
        }
    });

    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            const double x = (i % 11) / 11.0;
            engine.setGlueParam("knee_db", i % 2 == 0 ? 0.0 : 24.0 * x);
            engine.setGlueParam("threshold_db", -40.0 * x);
            engine.setGlueParam("sc_hp_hz", i % 3 == 0 ? 0.0 : 50.0 + 200.0 * x);
            engine.setGlueParam("prog", x);
            engine.setMbcParam("density", x);
            engine.setMbcParam("split" + std::to_string(i % 8), 50.0 + 15000.0 * x);
            engine.setMbcBandParam(i % 9, "threshold_db", -60.0 * x);
            engine.setMbcBandParam((i + 4) % 9, "ratio", 1.0 + 20.0 * x);
            engine.setMbcBandParam((i + 2) % 9, "detector_mode", i % 3);
            std::atomic_ref<int32_t>(engine.state->mbc.soloBand).store(i % 10 - 1, std::memory_order_relaxed);
            engine.setMscSideParam(i % 2, "detector_mode", i % 3);
            engine.setMscSideParam(i % 2, "threshold_db", -50.0 * x);
            engine.setMscSideParam((i + 1) % 2, "enabled", i % 4 != 0);
            if (i % 25 == 0) {
                for (const char* id : {"mbc", "msc", "glue"}) engine.setStageEnabled(id, i % 50 != 0);
            }
        }
    });

    control.join();
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 50; })) << "the audio thread ran fewer than 50 blocks in 20 s";
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    engine.running = false;
}

} // namespace compressors_concurrency_test
} // namespace
