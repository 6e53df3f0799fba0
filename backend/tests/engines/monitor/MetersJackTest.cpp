// The meters from end to end: a sine played into the engine running on a JACK server with the dummy
// driver, measured by the audio thread, sent by the monitor thread through the registry's meter send,
// and read by a real WebSocket client.
#include "web/WsClientRegistry.h"
#include "engines/host/VantorelEngine.h"

#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace meters_jack_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

const std::string kClientPrefix = "quillbrook.vantorel";
constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.1;   // -20 dBFS peak on each channel

WsClientRegistry* wiredRegistry = nullptr;

// Wires the engine to the registry as the service does, before its monitor thread starts, so that the
// thread never sees the callbacks change.
std::thread startWiredMonitor(VantorelEngine& engine) {
    WsClientRegistry& registry = *wiredRegistry;
    engine.setBroadcaster([&registry](const std::string& text) { registry.broadcast(nullptr, text); });
    engine.setMetersSender([&registry](const std::string& text) { registry.sendMeters(text); });
    engine.setHasClients([&registry] { return registry.hasClients(); });
    return std::thread(&VantorelEngine::analyserThread, &engine);
}

// What libebur128 reads as the momentary loudness of the steady sine (a full 400 ms window of it).
double referenceMomentary(const std::vector<float>& signal) {
    ebur128_state* st = ebur128_init(2, static_cast<unsigned>(kRate), EBUR128_MODE_M);
    ebur128_add_frames_float(st, signal.data(), static_cast<std::size_t>(kRate));
    double momentary = 0.0;
    ebur128_loudness_momentary(st, &momentary);
    ebur128_destroy(&st);
    return momentary;
}

} // namespace

TEST(MetersJackTest, AWebSocketClientReadsTheLoudnessAndPeaksOfASinePlayedIntoTheEngine) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, 256);
    WsClientRegistry registry;
    WsTestServer web(registry);

    wiredRegistry = &registry;
    const VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    VantorelEngine::analyserStarter = &startWiredMonitor;
    EngineConfig config;
    config.api = "asio";   // the JACK back end on this platform
    config.realtime = false;
    VantorelEngine engine(config);
    VantorelEngine::analyserStarter = saved;
    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.start();
    }
    ASSERT_TRUE(engine.running.load());

    JackTestClient player("meters-player", 2, 0);
    ASSERT_TRUE(player.connectTo(kClientPrefix, true, false));
    const std::vector<float> sine = test::sine(997.0, kAmplitude, kRate, static_cast<std::size_t>(kRate * 20));
    const double expectedLufs = referenceMomentary(sine);
    ASSERT_NEAR(expectedLufs, -20.0, 0.2);

    auto socket = connectWs(web.port());
    ASSERT_TRUE(waitForClients(registry, 1));
    player.play(sine);

    // The momentary loudness settles once 400 ms of the sine have been measured; from then on every tick
    // carries it and the sine's peaks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int settledTicks = 0;
    while (settledTicks < 5) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no tick with the sine's loudness";
        const WsFrame frame = receiveWsFrame(*socket);
        ASSERT_EQ(frame.opcode(), Poco::Net::WebSocket::FRAME_OP_TEXT);
        const auto tick = Poco::JSON::Parser().parse(frame.payload).extract<Poco::JSON::Object::Ptr>();
        ASSERT_EQ(tick->getValue<std::string>("type"), "vantorel.meters.tick");
        const double momentary = tick->getValue<double>("in_momentary");
        if (settledTicks == 0 && std::fabs(momentary - expectedLufs) > 0.3) continue;
        SCOPED_TRACE(frame.payload);
        ++settledTicks;
        EXPECT_NEAR(momentary, expectedLufs, 0.3);
        EXPECT_NEAR(tick->getValue<double>("in_peak_db_l"), -20.0, 0.05);
        EXPECT_NEAR(tick->getValue<double>("in_peak_db_r"), -20.0, 0.05);
        // Every stage is off: the output is the input.
        EXPECT_NEAR(tick->getValue<double>("out_momentary"), expectedLufs, 0.3);
        EXPECT_NEAR(tick->getValue<double>("out_peak_db_l"), -20.0, 0.05);
        EXPECT_EQ(tick->getValue<int>("buffer_frames"), 256);
        EXPECT_EQ(tick->getValue<int>("sample_rate"), 48000);
        EXPECT_EQ(tick->getArray("gonio_l")->size(), 32u);
    }

    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.stop();
    }
}

} // namespace meters_jack_test
} // namespace
