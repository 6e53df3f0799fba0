// The width stage and bass mono while a control thread changes every key and switches both stages, under
// ThreadSanitizer: the audio thread runs whole blocks and every value it reads arrives whole.
#include "engines/host/VantorelEngine.h"

#include "support/BoundedWait.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {
namespace stereo_bass_mono_concurrency_test {
using namespace vantorel;

TEST(StereoBassMonoConcurrency, KeysAndSwitchesRaceWholeBlocksCleanly) {
    EngineConfig config;
    config.stereo.enabled = true;
    config.bassmono.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(64);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        // 50 blocks of 64 stereo frames. The offset at advances 128 floats per block and wraps,
        // since 6400 is a multiple of 128.
        const auto in = test::pinkNoise(0.9, 64 * 50, 2, 3);
        std::vector<float> out(64 * 2);
        for (std::size_t at = 0; !stop.load(); at = (at + 128) % in.size()) {
            // The engine's own block entry is called here, not processChain, so the whole block
            // path races the setters.
            engine.processBlock(out.data(), in.data() + at, 64, 0);
            for (const float v : out)
                if (!std::isfinite(v)) finite = false;
            blocks.fetch_add(1);
        }
    });

    // The test thread itself acts as the control thread, so this loop runs alongside the audio
    // thread.
    for (int i = 0; i < 400; ++i) {
        const double x = (i % 11) / 11.0;
        engine.setStereoParam("width", 2.0 * x);
        engine.setStereoParam("max_width", 1.0 + x);
        engine.setStereoParam("min_corr", 0.8 * x);
        // dynamic alternates between 0 and 1, and order between 1 and 2, so both designs are
        // switched on nearly every pass.
        engine.setStereoParam("dynamic", i % 2);
        engine.setBassMonoParam("freq", 20.0 + 400.0 * x);
        engine.setBassMonoParam("order", 1 + i % 2);
        // On every fifth pass each stage goes off and at once back on, so the audio thread sees
        // both directions of the switch close together.
        if (i % 5 == 0) {
            for (const char* id : {"stereo", "bassmono"}) engine.setStageEnabled(id, false);
            for (const char* id : {"stereo", "bassmono"}) engine.setStageEnabled(id, true);
        }
        // The snapshot reads every parameter while they are being written.
        if (i % 50 == 0) (void)engine.paramsSnapshot();
    }
    // The count covers the whole run, not only the blocks after the control loop.
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 200; }))
        << "the audio thread ran fewer than 200 blocks in 20 s";
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    // The readout is read only after join, so this read does not race the audio thread.
    EXPECT_TRUE(std::isfinite(engine.state->stereo.effectiveWidth));
}

} // namespace stereo_bass_mono_concurrency_test
} // namespace
