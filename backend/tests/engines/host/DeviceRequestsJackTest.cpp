// The device requests on a real JACK server with the dummy driver ("asio" opens JACK here): the server
// decides the block size, a second JACK client with ports becomes the device of both sides, an unchanged
// API leaves the stream alone, a start that fails for want of a server comes up through the analyser's
// retry once one runs, and the rate converter's readouts reach the status readers.
#include "engines/host/DeviceRequests.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"
#include "support/Peers.h"
#include "support/TestText.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace device_requests_jack_test {
using namespace vantorel;
using vantorel::test::JackDummyServer;
using vantorel::test::JackTestClient;
using vantorel::test::LogCapture;

namespace {

constexpr int64_t kS = 1'000'000'000;

std::thread noMonitor(VantorelEngine&) { return {}; }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

EngineConfig jackConfig() {
    EngineConfig c;
    c.enabled = true;
    c.api = "asio";
    c.realtime = false;
    return c;
}

// An engine on JACK without its monitor thread (the test runs the retry on a synthetic clock), with a
// broadcaster that keeps what it is given.
struct JackRig {
    LogCapture log{"vantorel.engine"};
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000 * kS);
    std::mutex sentMutex;
    std::vector<std::string> sent;

    explicit JackRig(const EngineConfig& record) {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(record);
        auto clock = now;
        engine->callbackHooks.clock = [clock] { return clock->load(); };
        engine->setBroadcaster([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(text);
        });
    }
    ~JackRig() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    void start() {
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent;
    }
    void clearSent() {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.clear();
    }
};

} // namespace

TEST(DeviceRequestsJackTest, TheServerDecidesTheBlockAndAPeerClientBecomesTheDeviceOfBothSides) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, 256);
    JackRig rig(jackConfig());
    rig.start();
    ASSERT_TRUE(rig.engine->running.load());

    setBufferFrames(*rig.engine, 512);
    EXPECT_EQ(rig.messages(), std::vector<std::string>{"{\"actual\":256,\"ok\":true,\"requested\":512,"
                                                       "\"type\":\"vantorel.buffer.result\"}"});
    EXPECT_TRUE(rig.log.contains("VantorelEngine: buffer set 512 frames -> stream runs 256 (ok)"));

    JackTestClient peer("vantorel-peer", 2, 4800);
    rig.clearSent();
    rig.log.clear();
    setDevice(*rig.engine, 0, "vantorel-peer");
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.engine->config.deviceIn, "vantorel-peer");
    EXPECT_EQ(rig.engine->config.deviceOut, "vantorel-peer") << "both sides are on \"asio\"";
    EXPECT_EQ(rig.messages(), std::vector<std::string>{"{\"name\":\"vantorel-peer\",\"ok\":true,\"side\":\"input\","
                                                       "\"type\":\"vantorel.device.result\"}"});
    const std::regex inputLine(R"(VantorelEngine: input = 'vantorel-peer' \(id=\d+, 2 ch\))");
    bool named = false;
    for (const auto& text : rig.log.texts())
        if (std::regex_match(text, inputLine)) named = true;
    EXPECT_TRUE(named) << "the start did not open the peer client";
    EXPECT_TRUE(rig.log.contains("VantorelEngine: device set input = 'vantorel-peer' (ok)"));
    // The engine's ports now feed and hear the peer: its process cycles see the engine's blocks go by.
    const uint64_t cycles = peer.cycles();
    EXPECT_TRUE(waitUntil([&] { return peer.cycles() > cycles + 4; }));

    // The input already runs on "asio": nothing at all happens, and the stream goes on.
    rig.clearSent();
    rig.log.clear();
    setSideApi(*rig.engine, 0, "ASIO");
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_TRUE(rig.log.texts().empty());
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.engine->config.deviceIn, "vantorel-peer");
    EXPECT_EQ(rig.engine->config.apiIn, "default");
}

TEST(DeviceRequestsJackTest, AStartWithoutAServerFailsAndTheRetryBringsAudioUpOnceOneRuns) {
    VANTOREL_REQUIRE_PEER("jackd");
    // A server name nobody serves; the library never starts a server by itself.
    const std::string absent = "vantorel-absent-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    JackRig rig(jackConfig());

    setDevice(*rig.engine, 1, "");
    EXPECT_FALSE(rig.engine->running.load());
    EXPECT_TRUE(relaxedLoad(rig.engine->state->wantRunning));
    const auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto result = Poco::JSON::Parser().parse(sent[0]).extract<Poco::JSON::Object::Ptr>();
    EXPECT_FALSE(result->getValue<bool>("ok"));
    const std::string error = result->optValue<std::string>("error", "");
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(rig.log.contains("setDevice \xE2\x80\x94 open failed: " + error));
    EXPECT_TRUE(rig.log.contains("VantorelEngine: device set output = '(system default)' (FAILED: " + error + ")"));

    JackDummyServer server(48000, 256);   // points this process at it
    for (int cycle = 0; cycle < 30 && !rig.engine->running.load(); ++cycle) {
        rig.now->fetch_add(kS);
        rig.engine->analyserCycle();
    }
    EXPECT_TRUE(rig.engine->running.load()) << "the retry did not start audio on the new server";
    EXPECT_TRUE(rig.log.contains("VantorelEngine: audio stream is up again after a failed start"));
}

TEST(DeviceRequestsJackTest, TheAsrcReadersShowTheRunningConverterAndNothingWithOneDuplexStream) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, 256);
    EngineConfig record = jackConfig();
    record.asrc = "on";   // two streams through the converter on the one server
    JackRig rig(record);
    rig.start();
    ASSERT_TRUE(rig.engine->running.load()) << vantorel::test::joinLines(rig.log.texts());
    ASSERT_TRUE(rig.engine->state->separateStreams.load());
    EXPECT_TRUE(rig.engine->isAsrcActive());

    // The readers give the converter's latest readouts; the audio thread renews them every block, so
    // look for a moment at which both reads saw the same block.
    DspState& s = *rig.engine->state;
    float fill = 0.0f;
    const bool matched = waitUntil([&] {
        fill = rig.engine->asrcFillPct();
        const float drift = rig.engine->asrcDriftPpm();
        return fill > 0.0f && fill == relaxedLoad(s.asrcBridge.fillPercent) &&
               drift == relaxedLoad(s.asrcBridge.driftPpm);
    });
    EXPECT_TRUE(matched) << "no converter readout came through (last fill " << fill << ")";
    EXPECT_LE(fill, 100.0f);

    setAsrcMode(*rig.engine, "off");   // one API on both sides: one duplex stream
    ASSERT_TRUE(rig.engine->running.load()) << vantorel::test::joinLines(rig.log.texts());
    EXPECT_FALSE(rig.engine->state->separateStreams.load());
    EXPECT_FALSE(rig.engine->isAsrcActive());
    EXPECT_EQ(rig.engine->asrcDriftPpm(), 0.0f);
    EXPECT_EQ(rig.engine->asrcFillPct(), 0.0f);
    EXPECT_TRUE(rig.log.contains("VantorelEngine: ASRC mode set to 'off' (ok)"));
}

} // namespace device_requests_jack_test
} // namespace
