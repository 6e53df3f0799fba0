// Setters racing engine start and stop on the scripted audio back end, run under ThreadSanitizer: a
// setter that arrives while the streams start still reaches the audio, and a leveller switch-off during
// a stop never writes the leveller's state beside a block that is still running it.
#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {
namespace engine_start_stop_concurrency_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

FakeAudioBackend::Device device(const std::string& name, unsigned int in, unsigned int out) {
    FakeAudioBackend::Device d;
    d.name = name;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

// One duplex card on WASAPI, or (apiIn ASIO, apiOut WASAPI) two separate streams without a converter.
struct StreamMode {
    const char* name;
    bool separate;
};
constexpr StreamMode kModes[] = {{"duplex", false}, {"separate", true}};

EngineConfig configFor(FakeAudioBackend& backend, const StreamMode& mode) {
    EngineConfig config;
    config.realtime = false;
    FakeAudioBackend::ApiTable card;
    if (mode.separate) {
        card.devices = {device("Out Card", 0, 2)};
        FakeAudioBackend::ApiTable input;
        input.devices = {device("In Card", 2, 0)};
        backend.setApi(AudioApi::Asio, input);
        config.apiIn = "asio";
        config.apiOut = "wasapi";
        config.asrc = "off";
    } else {
        card.devices = {device("Card", 2, 2)};
    }
    backend.setApi(AudioApi::Wasapi, card);
    return config;
}

void startEngine(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.start();
}

void stopEngine(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.stop();
}

template <class Predicate>
bool waitUntil(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether some thread holds `mutex`, asked from a thread that certainly does not.
bool heldElsewhere(std::mutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) return true;
               mutex.unlock();
               return false;
           }).get();
}

void expectSameSection(const Biquad& actual, const Biquad& expected) {
    EXPECT_DOUBLE_EQ(actual.b0, expected.b0);
    EXPECT_DOUBLE_EQ(actual.b1, expected.b1);
    EXPECT_DOUBLE_EQ(actual.b2, expected.b2);
    EXPECT_DOUBLE_EQ(actual.a1, expected.a1);
    EXPECT_DOUBLE_EQ(actual.a2, expected.a2);
}

} // namespace

// The setter fires inside the back end's stream start. Should start have let go of the parameters by
// then, the setter gets through while audio still counts as stopped: it stores the value and designs
// nothing, and the stream runs without the side-chain filter it asked for. The setter must instead wait
// and design with audio running, giving exactly the filter of an engine configured with the new value.
TEST(EngineStartStopConcurrency, ASetterDuringTheStreamStartReachesTheCoefficients) {
    for (const StreamMode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        EngineConfig config = configFor(backend, mode);
        config.glue.enabled = true;
        config.glue.sc_hp_hz = 0.0;
        VantorelEngine engine{config};

        std::thread setter;
        std::atomic<bool> setterDone{false};
        backend.setStartHook([&] {
            if (setter.joinable()) return;   // separate streams start twice
            const bool startHoldsTheParameters = heldElsewhere(engine.paramsMutex);
            setter = std::thread([&] {
                engine.setGlueParam("sc_hp_hz", 80.0);
                setterDone = true;
            });
            // Where the parameters are free, let the setter land in the gap it found.
            if (!startHoldsTheParameters) {
                EXPECT_TRUE(waitUntil([&] { return setterDone.load(); }));
            }
        });
        startEngine(engine);
        ASSERT_TRUE(setter.joinable()) << "the back end never started a stream";
        setter.join();
        ASSERT_TRUE(engine.running.load());

        EngineConfig expectedConfig = config;
        expectedConfig.glue.sc_hp_hz = 80.0;
        VantorelEngine expected{expectedConfig};
        expected.prepareOffline(256);
        EXPECT_EQ(engine.config.glue.sc_hp_hz, 80.0);
        EXPECT_EQ(int{engine.state->glue.sidechainOn}, 1);
        expectSameSection(engine.state->glue.sidechain[0], expected.state->glue.sidechain[0]);
        stopEngine(engine);
    }
}

// The audio thread is held inside a block, at its leveller step, while one thread stops the engine
// and another switches the leveller off as soon as audio counts as stopped. The switch-off resets the
// leveller itself when audio is stopped, so it must wait until that block is over: otherwise the block's
// step undoes the reset, and their writes to the same state are unordered.
TEST(EngineStartStopConcurrency, ALevellerSwitchOffDuringStopWaitsForTheBlockInFlight) {
    for (const StreamMode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        EngineConfig config = configFor(backend, mode);
        config.agc.enabled = true;
        // A tone below the target: the leveller keeps raising its gain, so every step moves its state.
        double phase = 0.0;
        backend.setInputSource([&phase](float* in, unsigned int frames, unsigned int channels) {
            for (unsigned int i = 0; i < frames; ++i) {
                const float v = static_cast<float>(0.05 * std::sin(phase));
                phase += 2.0 * M_PI * 997.0 / 48000.0;
                for (unsigned int c = 0; c < channels; ++c) in[i * channels + c] = v;
            }
        });
        VantorelEngine engine{config};

        std::atomic<bool> holdNextStep{false}, inStep{false}, release{false};
        std::atomic<int64_t> now{1'000'000'000};
        // 100 ms per block, so that every block takes a leveller step.
        engine.blockHooks.clock = [&] { return now.fetch_add(100'000'000); };
        // The step is held once the block has found the leveller on, before it touches the controller.
        engine.blockHooks.agcStep = [&, step = engine.blockHooks.agcStep](AgcController& controller, double loudness,
                                                                          double dtS, const AgcParams& params) {
            if (holdNextStep.exchange(false)) {
                inStep = true;
                waitUntil([&] { return release.load(); });
            }
            return step(controller, loudness, dtS, params);
        };

        startEngine(engine);
        // Once the short-term loudness reads, the gain climbs by 0.03 dB a step.
        ASSERT_TRUE(waitUntil([&] { return relaxedLoad(engine.state->agcGainDb) > 0.05; }))
            << "the leveller never moved";
        holdNextStep = true;
        ASSERT_TRUE(waitUntil([&] { return inStep.load(); })) << "no block reached the leveller";

        std::thread stopper([&] { stopEngine(engine); });
        const bool stopBegan = waitUntil([&] { return !engine.running.load(); });
        // A stop that holds the parameters queues the switch-off behind the held block. Where it does
        // not, the switch-off gets through at once: it is let finish before the block goes on, so that
        // the block's step always lands on the reset.
        const bool stopHoldsTheParameters = heldElsewhere(engine.paramsMutex);
        std::atomic<bool> switched{false};
        std::thread switcher([&] {
            engine.setStageEnabled("agc", false);
            switched = true;
        });
        if (!stopHoldsTheParameters) {
            EXPECT_TRUE(waitUntil([&] { return switched.load(); }));
        }
        release = true;
        stopper.join();
        switcher.join();
        ASSERT_TRUE(stopBegan) << "stop never cleared running";

        EXPECT_FALSE(engine.config.agc.enabled);
        EXPECT_EQ(engine.state->agc.controller.gainDb, 0.0);
        EXPECT_EQ(engine.state->agc.controller.boostDb, 0.0);
        EXPECT_EQ(engine.state->agcGainDb, 0.0);
        EXPECT_EQ(engine.state->agc.history.count, 0);
    }
}

} // namespace engine_start_stop_concurrency_test
} // namespace
