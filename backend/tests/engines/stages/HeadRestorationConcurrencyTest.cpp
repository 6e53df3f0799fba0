// The four restoration stages under ThreadSanitizer: a control thread moves their keys, band settings,
// solo and stage switches while the audio thread runs the chain (dry runs among its blocks). Every value
// crossing threads is read and written whole, and no output sample goes non-finite.
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/BoundedWait.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {
namespace head_restoration_concurrency_test {
using namespace vantorel;

TEST(HeadRestorationConcurrency, ControlChangesRaceTheAudioThreadCleanly) {
    EngineConfig config;
    config.subsonic.enabled = config.subsonic.lp_enabled = true;
    config.dehum.enabled = config.declip.enabled = config.dehiss.enabled = true;
    VantorelEngine engine(config);
    // Prepared for 64-frame blocks.
    engine.prepareOffline(64);
    // The only state the two threads share besides the engine: the stop request, the block count
    // and the finite flag.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};

    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        const auto in = test::pinkNoise(1.1, 64 * 16, 2, 65);
        std::vector<float> out(64 * 2);
        for (int i = 0; !stop.load(); ++i) {
            // Each block of 64 stereo frames is 128 floats, so the offset cycles through 16 input
            // blocks. Every fifth block is a dry run.
            processChain(engine, out.data(), in.data() + (i % 16) * 128, 64, i % 5 == 0);
            for (const float s : out)
                if (!std::isfinite(s)) finite = false;
            blocks.fetch_add(1);
        }
    });

    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            // x steps through 0, 1/11 ... 10/11, so every parameter moves across its range.
            const double x = (i % 11) / 11.0;
            engine.setSubsonicParam("freq", 10.0 + 200.0 * x);
            engine.setSubsonicParam("q", 0.1 + 4.0 * x);
            engine.setSubsonicParam("lp_freq", 8000.0 + 12000.0 * x);
            engine.setSubsonicParam("lp_enabled", i % 3 == 0 ? 0.0 : 1.0);
            engine.setDehumParam("freq", 30.0 + 100.0 * x);
            engine.setDehumParam("harmonics", i % 4);
            engine.setDeclipParam("threshold", 0.5 + 0.5 * x);
            engine.setDehissParam("ratio", 1.0 + 19.0 * x);
            engine.setDehissParam("floor_track_ms", 100.0 + 1000.0 * x);
            engine.setDehissBandParam(i % 8, "freq", 20.0 + 20000.0 * x);
            // Enables or disables a different band from the one whose frequency just moved.
            engine.setDehissBandParam((i + 3) % 8, "enabled", i % 4 == 0 ? 0.0 : 1.0);
            // The solo index cycles from -2 through 7.
            engine.setSolo("dehiss", i % 10 - 2);
            // Every 25 iterations all four stages are switched: off at multiples of 50, on
            // otherwise.
            if (i % 25 == 0) {
                const bool on = i % 50 != 0;
                for (const char* id : {"subsonic", "dehum", "declip", "dehiss"}) engine.setStageEnabled(id, on);
            }
            std::this_thread::yield();
        }
    });

    control.join();
    // The audio thread must still complete 50 more blocks after the control thread finishes, so it
    // cannot be left stuck by the changes.
    const int seen = blocks.load();
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= seen + 50; }))
        << "the audio thread ran fewer than 50 blocks in 20 s after the control thread";
    // The audio thread is stopped and joined before the finite flag is read.
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    engine.running = false;
}

} // namespace head_restoration_concurrency_test
} // namespace
