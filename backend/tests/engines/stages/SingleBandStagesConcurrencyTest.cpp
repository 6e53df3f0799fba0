// The expander, de-esser, dynamic equaliser and equaliser under ThreadSanitizer: a control thread moves
// their keys, band switches and stage switches while the audio thread runs the chain on loud input. Every
// value crossing threads is read and written whole, and no output sample goes non-finite.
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
namespace single_band_stages_concurrency_test {
using namespace vantorel;

// The control loop changes stage keys, band keys and stage switches with no pause while the audio
// thread keeps running blocks. Any data race between the two threads is reported by
// ThreadSanitizer rather than by an assertion here.
TEST(SingleBandStagesConcurrency, ControlChangesRaceTheAudioThreadCleanly) {
    EngineConfig config;
    config.expander.enabled = config.desser.enabled = config.dyneq.enabled = config.eq.enabled = true;
    VantorelEngine engine(config);
    // The engine is prepared for 64-frame blocks, the size the audio thread passes on every call.
    engine.prepareOffline(64);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};

    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        // 16 blocks of 64 stereo frames, 128 floats each. The offset (i % 16) * 128 steps one
        // block at a time and wraps after the sixteenth.
        const auto in = test::pinkNoise(0.9, 64 * 16, 2, 63);
        std::vector<float> out(64 * 2);
        for (int i = 0; !stop.load(); ++i) {
            // Every fifth block passes true as the last argument, so that path of the chain also
            // runs while the keys move.
            processChain(engine, out.data(), in.data() + (i % 16) * 128, 64, i % 5 == 0);
            // The flag is only ever cleared, so one non-finite sample in any block fails the test
            // at the end.
            for (const float s : out)
                if (!std::isfinite(s)) finite = false;
            blocks.fetch_add(1);
        }
    });

    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            // x cycles through 0, 1/11 … 10/11, so each key sweeps its range again and again. For
            // example, i = 5 gives x ≈ 0.4545 and an expander threshold of about -36.4 dB.
            const double x = (i % 11) / 11.0;
            engine.setExpanderParam("threshold_db", -80.0 * x);
            engine.setExpanderParam("ratio", 1.0 + 10.0 * x);
            engine.setExpanderParam("release_ms", 1.0 + 500.0 * x);
            engine.setDesserParam("freq", 1000.0 + 15000.0 * x);
            engine.setDesserParam("threshold_db", -60.0 * x);
            engine.setDesserParam("prog", i % 3 == 0 ? 0.0 : x);
            // The indices i, i+1, i+2 and i+3 modulo 4 are all different, so in each pass every
            // band gets a different key.
            engine.setDyneqBandParam(i % 4, "freq", 40.0 + 15000.0 * x);
            engine.setDyneqBandParam((i + 1) % 4, "q", 0.1 + 17.0 * x);
            engine.setDyneqBandParam((i + 2) % 4, "threshold_db", -80.0 * x);
            engine.setDyneqBandParam((i + 3) % 4, "enabled", i % 3 == 0 ? 0.0 : 1.0);
            engine.setEqBandParam(i % 4, "type", i % 5);
            engine.setEqBandParam((i + 1) % 4, "freq", 20.0 + 20000.0 * x);
            engine.setEqBandParam((i + 2) % 4, "gain_db", -24.0 + 48.0 * x);
            engine.setEqBandEnabled((i + 3) % 4, i % 4 != 0);
            // Every 25th pass switches all four stages: off when i is a multiple of 50 (0, 50, …)
            // and on at 25, 75, …, so they go off and come back.
            if (i % 25 == 0) {
                const bool on = i % 50 != 0;
                for (const char* id : {"expander", "desser", "dyneq", "eq"}) engine.setStageEnabled(id, on);
            }
            std::this_thread::yield();
        }
    });

    control.join();
    // The count is taken after the control thread ends. Requiring 50 more blocks shows that audio
    // kept running after the last change and did not stall on it.
    const int seen = blocks.load();
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= seen + 50; }))
        << "the audio thread ran fewer than 50 blocks in 20 s after the control thread";
    // Stop is set only after the wait, so a stuck audio thread shows up as the failed expectation
    // above rather than as a hang here.
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    engine.running = false;
}

} // namespace single_band_stages_concurrency_test
} // namespace
