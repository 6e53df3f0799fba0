// Devices chosen by name on a real JACK server with the dummy driver ("asio" opens JACK here): a second
// client stands in for another sound card. What the engine's ports are connected to is read from the server
// itself, by a client of the test's own, never from the engine's report.
#include "engines/frame/AtomicAccess.h"
#include "engines/host/DeviceRequests.h"
#include "engines/host/VantorelEngine.h"
#include "support/JackDummyServer.h"
#include "support/JackGraph.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace audio_devices_jack_test {
using namespace vantorel;
using test::JackDummyServer;
using test::JackGraph;
using test::JackTestClient;
using test::LogCapture;

namespace {

const std::string kOwnClient = "quillbrook.vantorel";
constexpr std::chrono::seconds kCleanPassBudget{60};
// A long period: on a loaded machine the server and its clients finish their periods in time far more often.
constexpr unsigned int kPeriod = 1024;

std::thread noMonitor(VantorelEngine&) { return {}; }

// The engine's ports each connected to the expected device port and to nothing else: "inport N" from the
// capture client's N-th output port, "outport N" to the playback client's N-th input port. Returns what
// differed, empty when the graph is as expected.
std::string wrongConnections(const JackGraph& graph, const std::string& captureClient, const std::string& captureOut,
                             const std::string& playbackClient, const std::string& playbackIn) {
    const auto ports = graph.connections(kOwnClient);
    std::string wrong;
    int inports = 0;
    int outports = 0;
    for (const auto& [port, peers] : ports) {
        const std::size_t colon = port.find(':');
        const std::string own = port.substr(colon + 1);
        std::set<std::string> expected;
        if (own.rfind("inport ", 0) == 0) {
            ++inports;
            expected.insert(captureClient + ":" + captureOut + std::to_string(std::stoi(own.substr(7)) + 1));
        } else if (own.rfind("outport ", 0) == 0) {
            ++outports;
            expected.insert(playbackClient + ":" + playbackIn + std::to_string(std::stoi(own.substr(8)) + 1));
        }
        if (peers != expected) {
            wrong += port + " ->";
            for (const auto& peer : peers) wrong += " '" + peer + "'";
            wrong += "; ";
        }
    }
    if (inports != 2 || outports != 2)
        wrong += std::to_string(inports) + " inports and " + std::to_string(outports) + " outports; ";
    return wrong;
}

// The names of the devices listed for one side in the engine's device list.
std::vector<std::string> listedNames(VantorelEngine& engine, const std::string& side) {
    const auto list = Poco::JSON::Parser().parse(engine.devicesJson()).extract<Poco::JSON::Object::Ptr>();
    std::vector<std::string> names;
    const auto devices = list->getArray(side);
    for (std::size_t i = 0; devices && i < devices->size(); ++i)
        names.push_back(devices->getObject(static_cast<unsigned int>(i))->getValue<std::string>("name"));
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += "'" + name + "' ";
    return text;
}

bool listsTheServiceItself(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.rfind(kOwnClient, 0) == 0; });
}

EngineConfig jackConfig(const std::string& asrc) {
    EngineConfig c;
    c.enabled = true;
    c.api = "asio";
    c.asrc = asrc;
    c.realtime = false;
    return c;
}

struct JackEngine {
    LogCapture log{"vantorel.engine"};
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;

    std::string dump() const {
        std::string text;
        for (const auto& line : log.texts()) text += line + "\n";
        return text;
    }

    explicit JackEngine(const EngineConfig& config) {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(config);
    }
    ~JackEngine() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    void start() {
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    // Stores the device names and restarts the running stream with them, as a watchdog restart does.
    std::string restartWith(const std::string& in, const std::string& out) {
        {
            std::lock_guard<std::mutex> lock(engine->state->stateMutex);
            engine->config.deviceIn = in;
            engine->config.deviceOut = out;
        }
        std::string error;
        if (!engine->restart(false, error)) return "the restart failed: " + error;
        return {};
    }
};

} // namespace

// The service's own client stands between the server's ports and the second client in the server's port
// order (it started before that client), and a playback-only client stands between them as well: a device
// position found before the open then falls on the service's own client or on a client with nothing to
// capture from. The chosen client is connected by its name, and only it.
TEST(AudioDevicesJack, AClientChosenWhileAudioRunsIsTheOneConnectedAndTheServiceNeverListsItself) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, kPeriod);
    JackEngine rig(jackConfig("auto"));
    rig.engine->bypassActive.store(true);
    rig.start();
    ASSERT_TRUE(rig.engine->running.load());
    JackGraph playOnly("playonly", 2);
    constexpr std::size_t kFrames = 9600;
    constexpr std::size_t kTail = 3 * kPeriod + 4096;
    JackTestClient bars("barsdev", 2, kFrames + kTail);
    const JackGraph graph("vantorel-graph");

    for (const std::string side : {"inputs", "outputs"}) {
        const auto names = listedNames(*rig.engine, side);
        EXPECT_FALSE(listsTheServiceItself(names)) << side << ": " << joined(names);
        EXPECT_NE(std::find(names.begin(), names.end(), "barsdev"), names.end()) << side << ": " << joined(names);
    }

    setDevice(*rig.engine, 0, "barsdev");
    ASSERT_TRUE(rig.engine->running.load()) << rig.dump();
    EXPECT_EQ(rig.engine->config.deviceIn, "barsdev");
    EXPECT_EQ(rig.engine->config.deviceOut, "barsdev");
    EXPECT_EQ(wrongConnections(graph, "barsdev", "out_", "barsdev", "in_"), "") << rig.dump();
    for (const std::string side : {"inputs", "outputs"}) {
        const auto names = listedNames(*rig.engine, side);
        EXPECT_FALSE(listsTheServiceItself(names)) << side << ": " << joined(names);
    }

    // What the second client plays comes back out of the service, sample for sample (bypass).
    const std::vector<float> signal = test::knownSignal(kFrames, 2);
    const std::string failure = test::compareOnACleanPass({&bars}, kCleanPassBudget, [&] {
        bars.play(signal);
        if (!bars.waitRecorded(kFrames + kTail)) return std::string("the recording did not complete within 20 s");
        const std::vector<float> recorded = bars.recorded();
        const long offset = test::findOffset(recorded, signal, 2);
        if (offset < 0) return std::string("the played signal never came out of the service");
        for (std::size_t i = 0; i < signal.size(); ++i) {
            if (recorded[offset * 2 + i] != signal[i])
                return "the signal came back changed at frame " + std::to_string(i / 2);
        }
        return std::string();
    });
    EXPECT_EQ(failure, "");

    // A name that only the service's own client has is no device: the default one is taken.
    rig.log.clear();
    setDevice(*rig.engine, 0, "quillbrook");
    ASSERT_TRUE(rig.engine->running.load()) << rig.dump();
    const std::string fallback = "VantorelEngine: input 'quillbrook' not found or has 0 capture channels";
    EXPECT_TRUE(rig.dump().find(fallback) != std::string::npos) << rig.dump();
    EXPECT_EQ(wrongConnections(graph, "system", "capture_", "system", "playback_"), "") << rig.dump();
}

// Two streams (the rate converter on), each on a client of its own: the output stream opens beside the input
// stream's client, which must not count as a device either. Each side is connected to the device chosen for
// it and to nothing else.
TEST(AudioDevicesJack, EachSideOfTwoStreamsIsConnectedToTheClientChosenForIt) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, kPeriod);
    JackEngine rig(jackConfig("on"));
    rig.start();
    ASSERT_TRUE(rig.engine->running.load());
    ASSERT_TRUE(rig.engine->state->separateStreams.load());
    JackTestClient bars("barsdev", 2, 0);
    const JackGraph graph("vantorel-graph");

    const struct {
        const char* in;
        const char* out;
        const char* captureClient;
        const char* captureOut;
        const char* playbackClient;
        const char* playbackIn;
    } cases[] = {
        {"barsdev", "", "barsdev", "out_", "system", "playback_"},
        {"", "barsdev", "system", "capture_", "barsdev", "in_"},
        {"barsdev", "barsdev", "barsdev", "out_", "barsdev", "in_"},
        {"quillbrook.vantorel", "quillbrook.vantorel-01", "system", "capture_", "system", "playback_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input '") + c.in + "', output '" + c.out + "'");
        ASSERT_EQ(rig.restartWith(c.in, c.out), "") << rig.dump();
        ASSERT_TRUE(rig.engine->state->separateStreams.load());
        EXPECT_EQ(wrongConnections(graph, c.captureClient, c.captureOut, c.playbackClient, c.playbackIn), "")
            << rig.dump();
        for (const std::string side : {"inputs", "outputs"}) {
            const auto names = listedNames(*rig.engine, side);
            EXPECT_FALSE(listsTheServiceItself(names)) << side << ": " << joined(names);
        }
    }
}

} // namespace audio_devices_jack_test
} // namespace
