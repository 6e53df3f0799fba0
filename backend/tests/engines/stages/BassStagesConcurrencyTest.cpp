// The bass synthesiser and the bass maximiser under ThreadSanitizer: a control thread moves every key of
// both stages and switches them while the audio thread runs the chain on a bass programme. `configure`
// rewrites the objects' tuning while they process, so every value crossing threads is written and read
// whole, and no output sample goes non-finite.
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
namespace bass_stages_concurrency_test {
using namespace vantorel;

TEST(BassStagesConcurrency, SettersAndSwitchesRaceTheAudioThreadCleanly) {
    EngineConfig config;
    config.truebass.enabled = config.bassmax.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(64);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};

    std::thread audio([&] {
        platform::ScopedFlushToZero ftz;
        // 80 and 120 Hz (a 40 Hz note without its fundamental) over pink noise: analyses, tone, compressor
        // and warmth all at work.
        auto in = test::pinkNoise(0.3, 64 * 300, 2, 17);
        const auto bass = test::sine(80.0, 0.3, 48000.0, 64 * 300, 2);
        const auto third = test::sine(120.0, 0.2, 48000.0, 64 * 300, 2);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] += bass[i] + third[i];
        std::vector<float> out(64 * 2);
        for (int i = 0; !stop.load(); ++i) {
            processChain(engine, out.data(), in.data() + (i % 300) * 128, 64, i % 7 == 0);
            for (const float s : out)
                if (!std::isfinite(s)) finite = false;
            blocks.fetch_add(1);
        }
    });

    std::thread control([&] {
        for (int i = 0; i < 400; ++i) {
            const double x = (i % 13) / 13.0;
            engine.setTruebassParam("lo_hz", 25.0 + 35.0 * x);
            engine.setTruebassParam("hi_hz", 60.0 + 100.0 * (1.0 - x));
            engine.setTruebassParam("amount_db", -24.0 + 30.0 * x);
            engine.setTruebassParam("sub_db", i % 2 == 0 ? -60.0 : -12.0 * x);
            engine.setTruebassParam("ceiling_db", -20.0 * x);
            engine.setBassmaxParam("pultec_freq", 30.0 + 70.0 * x);
            engine.setBassmaxParam("pultec_boost_db", i % 5 == 0 ? 0.0 : 10.0 * x);
            engine.setBassmaxParam("pultec_atten_db", i % 3 == 0 ? 0.0 : 10.0 * (1.0 - x));
            engine.setBassmaxParam("opto_drive_db", i % 4 == 0 ? 0.0 : 12.0 * x);
            engine.setBassmaxParam("opto_speed", i % 3);
            engine.setBassmaxParam("warmth_db", i % 6 == 0 ? -60.0 : -40.0 * x);
            if (i % 20 == 0) {
                engine.setStageEnabled("truebass", i % 40 != 0);
                engine.setStageEnabled("bassmax", i % 60 != 0);
            }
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

} // namespace bass_stages_concurrency_test
} // namespace
