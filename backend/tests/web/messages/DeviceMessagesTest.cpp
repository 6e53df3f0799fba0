// The device, API, priority, buffer, rate-conversion, counter and recorder messages, dispatched as if a
// browser had sent them, against an engine on the scripted audio back end: the engine's calls, the keys
// read back from "vantorel.cfg" after the writer's flush, and what each browser receives in which order.
#include "web/messages/DeviceMessages.h"

#include "persistence/CfgWriter.h"
#include "service/ServiceConfig.h"
#include "engines/host/DeviceRequests.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/recorder/FileWriter.h"

#include "support/DispatcherFixture.h"
#include "support/FakeAudioBackend.h"
#include "support/LogRecorder.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace device_messages_test {
using namespace vantorel;
using namespace vantorel::test;
using platform::AudioApi;
using platform::FakeAudioBackend;

namespace {

// Returns a default-constructed, non-joinable thread. SetUp installs it as the engine's analyser
// starter before the engine is built, so starting the engine launches no analyser thread here.
std::thread noMonitor(VantorelEngine&) { return {}; }

// Builds a table that lists each name as a device, all with the same two counts 2 and 2. Every
// other field of the table keeps its default; the refused-device test sets the open result on one
// such table.
FakeAudioBackend::ApiTable cards(std::vector<std::string> names) {
    FakeAudioBackend::ApiTable table;
    for (const std::string& name : names) table.devices.push_back({name, 2, 2});
    return table;
}

// Strips only spaces and tabs, at both ends. An empty or all-blank text gives an empty string.
// Example: "  a b\t" has its first non-blank at 2 and its last at 4, so substr(2, 3) gives "a b".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The "key = value" lines of a configuration file (values in these tests hold no backslash).
std::map<std::string, std::string> readCfg(const std::string& path) {
    // A file that does not exist fails to open, so the loop never runs and the map is empty. The
    // tests rely on that in their cfg().empty() checks.
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits the line, so a value such as "y : z" keeps any later '=' or
        // ':' as it stands.
        const auto equals = line.find('=');
        // Lines without '=' are skipped, and so are lines whose trimmed text starts with '#'
        // (rfind at position 0 is a starts-with test). A key that appears twice keeps its last
        // value.
        if (equals == std::string::npos || trimmed(line).rfind('#', 0) == 0) continue;
        keys[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    return keys;
}

// Adds to the dispatcher fixture a scripted back end, a running engine, and two handlers over that
// same engine. One handler writes "vantorel.cfg" in the fixture's folder, and the other is given
// no file path.
class DeviceMessages : public DispatcherFixture {
protected:
    // The order matters. The back-end tables and the analyser starter are in place before the
    // engine exists, and the hooks and broadcaster are set before it starts. The engine is created
    // with WASAPI and with realtime off, which is why later tests expect "wasapi" for the system
    // API and see realtime switched on by the priority defaults.
    void SetUp() override {
        DispatcherFixture::SetUp();
        // WASAPI and DirectSound list the same two cards, while ASIO lists its own two. Later
        // tests pick "Card B" or "Other ASIO" from these tables.
        backend.setApi(AudioApi::Wasapi, cards({"Card A", "Card B"}));
        backend.setApi(AudioApi::DirectSound, cards({"Card A", "Card B"}));
        backend.setApi(AudioApi::Asio, cards({"ASIO Card", "Other ASIO"}));
        VantorelEngine::analyserStarter = &noMonitor;
        EngineConfig record;
        record.enabled = true;
        record.api = "wasapi";
        record.realtime = false;
        live = std::make_unique<VantorelEngine>(record);
        // The test process keeps its own priorities: the engine's requests for them are only recorded.
        live->callbackHooks.processClass = [this](std::string_view process) {
            std::lock_guard<std::mutex> lock(hookMutex);
            processClasses.emplace_back(process);
        };
        // Any request to raise a thread's priority returns zero and does nothing else.
        live->callbackHooks.elevate = [](std::string_view) { return int32_t{0}; };
        // Everything the engine broadcasts goes to every client in the registry, so browser B sees
        // engine results too.
        live->setBroadcaster([this](const std::string& text) { registry.broadcastAll(text); });
        {
            std::lock_guard<std::mutex> lock(live->engineMutex);
            // The run flag is raised before start, under the same engine lock, so the engine is
            // started as one that should be running.
            relaxedStore(live->state->wantRunning, true);
            live->start();
        }
        // Only the path is chosen here; no file is created. A test that writes no key therefore
        // finds no file at all.
        cfgPath = folder.file("vantorel.cfg");
        // Both handlers hold the engine by raw pointer, so they must be destroyed before it.
        withCfg = std::make_unique<WsHandler>(&registry, live.get(), cfgPath, storage.get(), settings.get());
        withoutCfg = std::make_unique<WsHandler>(&registry, live.get(), "", storage.get(), settings.get());
    }

    void TearDown() override {
        // Handlers go first because they point at the engine. The engine goes before the starter
        // is restored, and the base fixture is torn down last.
        withCfg.reset();
        withoutCfg.reset();
        live.reset();
        VantorelEngine::analyserStarter = savedStarter;
        DispatcherFixture::TearDown();
    }

    // Every send goes through the handler that writes the configuration file, as browser A.
    void send(const std::string& text) { fromA(*withCfg, text); }

    std::map<std::string, std::string> cfg() {
        // Writes still queued in the shared writer are forced to disk before reading. Without the
        // flush, keys written moments ago could be missing from the file.
        CfgWriter::instance().flush();
        return readCfg(cfgPath);
    }

    // What the browser received until the answer to a ping dispatched now, as parsed messages.
    std::vector<Poco::JSON::Object::Ptr> receivedBy(const std::shared_ptr<WsClient>& client,
                                                    Poco::Net::WebSocket& browser, const std::string& peer) {
        // The ping is dispatched through the base fixture's handler for this client's socket and
        // peer. Its pong marks the end of everything that was queued earlier. Meter ticks can
        // arrive at any moment, so they are dropped from the result.
        dispatchMessage(*handler, R"({"type":"ping"})", client->socket(), peer);
        std::vector<Poco::JSON::Object::Ptr> got;
        for (int i = 0; i < 64; ++i) {
            const Poco::JSON::Object::Ptr message = parse(next(browser));
            const std::string type = message->optValue<std::string>("type", "");
            if (type == "pong") return got;
            if (type != "vantorel.meters.tick") got.push_back(message);
        }
        // Reached only after 64 messages without a pong. The failure is recorded and the partial
        // list is still returned.
        ADD_FAILURE() << "no pong among 64 messages";
        return got;
    }
    std::vector<Poco::JSON::Object::Ptr> receivedByA() { return receivedBy(clientA, *browserA, peerA); }
    std::vector<Poco::JSON::Object::Ptr> receivedByB() { return receivedBy(clientB, *browserB, peerB); }

    static std::vector<std::string> types(const std::vector<Poco::JSON::Object::Ptr>& messages) {
        std::vector<std::string> out;
        // A message without a "type" counts as an empty type.
        for (const auto& message : messages) out.push_back(message->optValue<std::string>("type", ""));
        return out;
    }

    // Both browsers received the same types in this order.
    void expectBothReceived(const std::vector<std::string>& want) {
        // A is drained before B, and each read sends its own ping.
        EXPECT_EQ(types(receivedByA()), want);
        EXPECT_EQ(types(receivedByB()), want);
    }

    // Reads one string field of the engine's configuration through a member pointer, under the
    // state lock; for example, configured(&EngineConfig::apiIn).
    std::string configured(std::string EngineConfig::*field) {
        std::lock_guard<std::mutex> lock(live->state->stateMutex);
        return live->config.*field;
    }

    std::vector<std::string> recordedProcessClasses() {
        // The hook appends under this mutex from the engine's side, so the list is copied under
        // the same lock.
        std::lock_guard<std::mutex> lock(hookMutex);
        return processClasses;
    }

    std::mutex hookMutex;
    std::vector<std::string> processClasses;
    // Initialised when the fixture is constructed, before SetUp replaces the starter, so TearDown
    // puts back the starter from before the test.
    VantorelEngine::AnalyserStarter savedStarter = VantorelEngine::analyserStarter;
    FakeAudioBackend backend;
    std::unique_ptr<VantorelEngine> live;
    std::string cfgPath;
    std::unique_ptr<WsHandler> withCfg;
    std::unique_ptr<WsHandler> withoutCfg;
};

// What a message produces when only the dispatcher's own device list is broadcast.
const std::vector<std::string> kList{"vantorel.devices.list"};

TEST_F(DeviceMessages, TheListRequestAnswersOnlyTheSender) {
    // The list request is answered to the sender only and writes no key.
    send(R"({"type":"vantorel.devices.list.request"})");
    EXPECT_EQ(types(receivedByA()), kList);
    EXPECT_TRUE(receivedByB().empty());
    EXPECT_TRUE(cfg().empty());
}

TEST_F(DeviceMessages, AnEmptyApiDoesNothingAtAll) {
    // The first text has no API at all; the second has an empty API with a side. Neither sends
    // anything to anyone, not even the list.
    for (const char* text : {R"({"type":"vantorel.api.set"})", R"({"type":"vantorel.api.set","api":"","side":"input"})"}) {
        send(text);
        EXPECT_TRUE(receivedByA().empty());
        EXPECT_TRUE(receivedByB().empty());
    }
    EXPECT_TRUE(cfg().empty());
    // The input API stays at the value it had before the test.
    EXPECT_EQ(configured(&EngineConfig::apiIn), "default");
}

TEST_F(DeviceMessages, ApiForOneSideStoresTheEngineNameAndClearsThatSidesDevice) {
    // Both sides get a device first, so the test can tell which side loses its device. The two
    // reads that follow drain both browsers.
    send(R"({"type":"vantorel.device.set","side":"input","name":"Card B"})");
    send(R"({"type":"vantorel.device.set","side":"output","name":"Card B"})");
    receivedByA();
    receivedByB();
    send(R"({"type":"vantorel.api.set","api":"DS","side":"input"})");
    const auto got = receivedByA();
    // Two lists arrive: the engine's own after its result, then the dispatcher's.
    ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.api.result", "vantorel.devices.list",
                                                    "vantorel.devices.list"}));
    // "DS" comes back lower-cased, as the engine names it.
    EXPECT_EQ(got[0]->getValue<std::string>("api"), "ds");
    EXPECT_EQ(got[0]->getValue<std::string>("side"), "input");
    EXPECT_EQ(types(receivedByB()), types(got));
    EXPECT_EQ(configured(&EngineConfig::apiIn), "ds");
    const auto keys = cfg();
    EXPECT_EQ(keys.at("vantorel.apiIn"), "ds");
    EXPECT_EQ(keys.at("vantorel.deviceIn"), "");
    EXPECT_EQ(keys.at("vantorel.deviceOut"), "Card B") << "the other side keeps its device";
    // A change to one side writes only that side's API key; the key shared by both sides stays
    // unwritten.
    EXPECT_EQ(keys.count("vantorel.apiOut"), 0u);
    EXPECT_EQ(keys.count("vantorel.api"), 0u);

    // "default" in any letter case is the system's API, as the engine stores it.
    send(R"({"type":"vantorel.api.set","api":"ds","side":"output"})");
    send(R"({"type":"vantorel.api.set","api":"Default","side":"output"})");
    receivedByA();
    EXPECT_EQ(cfg().at("vantorel.apiOut"), "wasapi");
    EXPECT_EQ(configured(&EngineConfig::apiOut), "wasapi");
}

TEST_F(DeviceMessages, ApiForBothSidesWritesEveryApiKeyAndTheDevicesTheEngineKept) {
    // With no side, all three API keys are written. The same API as the running one is sent in
    // capitals here.
    send(R"({"type":"vantorel.api.set","api":"WASAPI"})");
    receivedByA();
    receivedByB();
    auto keys = cfg();
    for (const char* key : {"vantorel.api", "vantorel.apiIn", "vantorel.apiOut"}) EXPECT_EQ(keys.at(key), "wasapi") << key;
    // No device had been chosen yet, so both device keys are written empty.
    EXPECT_EQ(keys.at("vantorel.deviceIn"), "");
    EXPECT_EQ(keys.at("vantorel.deviceOut"), "");

    // An unchanged API while audio runs leaves the engine's devices, and so the file keeps them.
    send(R"({"type":"vantorel.device.set","side":"input","name":"Card B"})");
    receivedByA();
    // An unknown side, with the same API as the one already running. Only the dispatcher's list
    // arrives, and the device set just before survives in both the engine and the file.
    send(R"({"type":"vantorel.api.set","api":"wasapi","side":"sideways"})");
    EXPECT_EQ(types(receivedByA()), kList) << "the engine sends nothing for an unchanged API";
    keys = cfg();
    EXPECT_EQ(keys.at("vantorel.deviceIn"), "Card B");
    EXPECT_EQ(configured(&EngineConfig::deviceIn), "Card B");

    // A change of API forgets both devices, in the engine and in the file.
    send(R"({"type":"vantorel.api.set","api":"asio"})");
    const auto got = receivedByA();
    EXPECT_EQ(types(got), (std::vector<std::string>{"vantorel.api.result", "vantorel.devices.list",
                                                    "vantorel.devices.list"}));
    EXPECT_TRUE(got[0]->getValue<bool>("ok"));
    keys = cfg();
    for (const char* key : {"vantorel.api", "vantorel.apiIn", "vantorel.apiOut"}) EXPECT_EQ(keys.at(key), "asio") << key;
    EXPECT_EQ(keys.at("vantorel.deviceIn"), "");
    EXPECT_EQ(keys.at("vantorel.deviceOut"), "");
}

TEST_F(DeviceMessages, PriorityDefaultsAreCalledAndStored) {
    // A priority message with no fields falls back to realtime on, process "high" and thread
    // "time_critical".
    send(R"({"type":"vantorel.priority.set"})");
    // The engine's result and its own device list, then the dispatcher's.
    expectBothReceived({"vantorel.priority.result", "vantorel.devices.list", "vantorel.devices.list"});
    // The engine was created with realtime off, so this shows the default was applied.
    EXPECT_TRUE(relaxedLoad(live->config.realtime));
    EXPECT_EQ(configured(&EngineConfig::processPriority), "high");
    EXPECT_EQ(configured(&EngineConfig::threadPriority), "time_critical");
    const std::vector<std::string> classes = recordedProcessClasses();
    EXPECT_FALSE(classes.empty());
    // Every process-class request the engine made asked for "high". No other class was asked for,
    // not even once.
    for (const std::string& process : classes) EXPECT_EQ(process, "high");
    auto keys = cfg();
    EXPECT_EQ(keys.at("vantorel.realtime"), "true");
    EXPECT_EQ(keys.at("vantorel.processPriority"), "high");
    EXPECT_EQ(keys.at("vantorel.threadPriority"), "time_critical");

    // Values that are given are stored as sent.
    send(R"({"type":"vantorel.priority.set","realtime":false,"process":"realtime","thread":"highest"})");
    receivedByA();
    keys = cfg();
    EXPECT_EQ(keys.at("vantorel.realtime"), "false");
    EXPECT_EQ(keys.at("vantorel.processPriority"), "realtime");
    EXPECT_EQ(keys.at("vantorel.threadPriority"), "highest");

    // Empty texts leave the engine's priorities as they were, and the file keeps them too, so that the
    // next start runs at the priority that runs now.
    const struct {
        const char* message;
        const char* process;
        const char* thread;
    } empties[] = {
        {R"({"type":"vantorel.priority.set","realtime":true,"process":"","thread":""})", "realtime", "highest"},
        {R"({"type":"vantorel.priority.set","process":"high","thread":""})", "high", "highest"},
        {R"({"type":"vantorel.priority.set","process":"","thread":"above_normal"})", "high", "above_normal"},
    };
    // The cases run in sequence, and each starts from the state the one before left behind. Case
    // one keeps "realtime"/"highest". Case two sets "high" and keeps "highest". Case three keeps
    // "high" and sets "above_normal".
    for (const auto& c : empties) {
        send(c.message);
        receivedByA();
        keys = cfg();
        EXPECT_EQ(keys.at("vantorel.processPriority"), c.process) << c.message;
        EXPECT_EQ(keys.at("vantorel.threadPriority"), c.thread) << c.message;
        EXPECT_EQ(configured(&EngineConfig::processPriority), c.process) << c.message;
        EXPECT_EQ(configured(&EngineConfig::threadPriority), c.thread) << c.message;
    }
}

TEST_F(DeviceMessages, DeviceForOneSideWritesOnlyThatSideUnlessBothSidesAreAsio) {
    // A device change brings the engine's result followed by one list, not the two that an API
    // change brings.
    send(R"({"type":"vantorel.device.set","side":"output","name":"Card B"})");
    const auto got = receivedByA();
    ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.device.result", "vantorel.devices.list"}));
    EXPECT_EQ(got[0]->getValue<std::string>("side"), "output");
    EXPECT_EQ(got[0]->getValue<std::string>("name"), "Card B");
    EXPECT_TRUE(got[0]->getValue<bool>("ok"));
    EXPECT_EQ(types(receivedByB()), types(got));
    auto keys = cfg();
    EXPECT_EQ(keys.at("vantorel.deviceOut"), "Card B");
    // A device for one side writes no key for the other side.
    EXPECT_EQ(keys.count("vantorel.deviceIn"), 0u);

    // An empty name is the system default, for the engine and the file.
    send(R"({"type":"vantorel.device.set","side":"output"})");
    receivedByA();
    EXPECT_EQ(cfg().at("vantorel.deviceOut"), "");
    EXPECT_EQ(configured(&EngineConfig::deviceOut), "");

    // On ASIO one device serves both sides.
    send(R"({"type":"vantorel.api.set","api":"asio"})");
    send(R"({"type":"vantorel.device.set","side":"input","name":"Other ASIO"})");
    receivedByA();
    keys = cfg();
    EXPECT_EQ(keys.at("vantorel.deviceIn"), "Other ASIO");
    EXPECT_EQ(keys.at("vantorel.deviceOut"), "Other ASIO");
    EXPECT_EQ(configured(&EngineConfig::deviceOut), "Other ASIO");
}

TEST_F(DeviceMessages, DeviceForNoKnownSideCallsNothingButStillBroadcasts) {
    // The number of streams opened so far. If any restart happened, this count would grow.
    const std::size_t opened = backend.openedStreams().size();
    // The side is "both" in the first text and missing in the second. Neither names a side the
    // handler acts on.
    for (const char* text : {R"({"type":"vantorel.device.set","side":"both","name":"Card B"})",
                             R"({"type":"vantorel.device.set","name":"Card B"})"}) {
        send(text);
        expectBothReceived(kList);
    }
    EXPECT_EQ(backend.openedStreams().size(), opened) << "no restart";
    EXPECT_TRUE(cfg().empty());
    // The input device stays unset in the engine.
    EXPECT_EQ(configured(&EngineConfig::deviceIn), "");
}

// In these cases the engine clamps requests to the range 32 to 8192, after the value has been
// converted as in the last test. -1 becomes the largest uint32 and then 8192. -0.5 becomes 0 and
// then 32. 1e300 saturates and then becomes 8192. The string "512" is taken as 512. A message
// without frames asks for 256.
TEST_F(DeviceMessages, BufferFramesAreTruncatedSaturatedAndClampedAsTheEngineTakesThem) {
    struct Case {
        const char* fields;
        unsigned int asked;   // what the reopened stream was asked for
        const char* stored;
    };
    const Case cases[] = {
        {R"("frames":64.9)", 64, "64"},
        {R"("frames":100000)", 8192, "8192"},
        {R"("frames":10)", 32, "32"},
        {R"("frames":-1)", 8192, "8192"},
        {R"("frames":-0.5)", 32, "32"},
        {R"("frames":1e300)", 8192, "8192"},
        {R"("frames":"512")", 512, "512"},
        {"", 256, "256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        std::string text = R"({"type":"vantorel.buffer.set")";
        // An empty fields text gives a message with the type alone.
        if (*c.fields) text += std::string(",") + c.fields;
        send(text + "}");
        const auto got = receivedByA();
        ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.buffer.result", "vantorel.devices.list"}));
        EXPECT_EQ(got[0]->getValue<int>("requested"), static_cast<int>(c.asked));
        EXPECT_EQ(got[1]->getValue<int>("buffer_frames"), static_cast<int>(c.asked));
        // Checks the frame count the most recently opened stream was asked for, so every case has
        // to reopen the stream.
        EXPECT_EQ(backend.openedStreams().back().framesAsked, c.asked);
        EXPECT_EQ(cfg().at("vantorel.bufferFrames"), c.stored);
        // Drains B, so its queue does not carry over into the next case.
        receivedByB();
    }
}

TEST_F(DeviceMessages, BothCounterResetsZeroTheCountersTheListShows) {
    for (const char* type : {"vantorel.device.reset_counters", "vantorel.audio.reset_counters"}) {
        SCOPED_TRACE(type);
        // Before each of the two message types, the counters are set to non-zero values, so each
        // reset is seen on its own.
        relaxedStore(live->state->outputUnderflows, int64_t{5});
        relaxedStore(live->state->inputOverflows, int64_t{6});
        live->state->monitor.resyncCount.store(7);
        send(std::string(R"({"type":")") + type + "\"}");
        // A braced list is evaluated left to right, so A is drained before B. Both browsers must
        // show all three counters at zero.
        for (const auto& got : {receivedByA(), receivedByB()}) {
            ASSERT_EQ(types(got), kList);
            EXPECT_EQ(got[0]->getValue<int64_t>("xrun_underflows"), 0);
            EXPECT_EQ(got[0]->getValue<int64_t>("xrun_overflows"), 0);
            EXPECT_EQ(got[0]->getValue<int64_t>("resync_count"), 0);
        }
    }
    EXPECT_TRUE(cfg().empty());
}

TEST_F(DeviceMessages, AsrcStoresTheModeTheEngineRuns) {
    struct Case {
        const char* fields;
        const char* mode;
    };
    // Each mode differs from the one before it: "ON" gives "on", "off", an unknown word gives
    // "auto", then "on", then no mode gives "auto" again.
    const Case cases[] = {{R"(,"mode":"ON")", "on"}, {R"(,"mode":"off")", "off"}, {R"(,"mode":"sometimes")", "auto"},
                          {R"(,"mode":"on")", "on"}, {"", "auto"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        send(std::string(R"({"type":"vantorel.asrc.set")") + c.fields + "}");
        const auto got = receivedByA();
        // Each case changes the mode: the engine's result comes first.
        const std::vector<std::string> want{"vantorel.asrc.result", "vantorel.devices.list"};
        ASSERT_EQ(types(got), want);
        EXPECT_EQ(got[0]->getValue<std::string>("mode"), c.mode);
        EXPECT_TRUE(got[0]->getValue<bool>("ok"));
        EXPECT_EQ(got[1]->getValue<std::string>("asrc_mode"), c.mode);
        EXPECT_EQ(types(receivedByB()), want);
        EXPECT_EQ(cfg().at("vantorel.asrc"), c.mode);
    }
}

TEST_F(DeviceMessages, FileWriterSettingsReachTheEngineAndTheFile) {
    const std::string path = folder.file("recordings");
    // The folder lies inside the fixture's folder and is given from the root.
    send(R"({"type":"vantorel.fileWriter.set","enabled":true,"path":")" + path + "\"}");
    const auto toSender = receivedByA();
    EXPECT_EQ(types(toSender), (std::vector<std::string>{"vantorel.fileWriter.result", "vantorel.devices.list"}));
    EXPECT_TRUE(toSender.at(0)->getValue<bool>("ok"));
    EXPECT_EQ(toSender.at(0)->getValue<std::string>("path"), path);
    EXPECT_FALSE(toSender.at(0)->has("error"));
    // The result goes only to the sender, while B still receives the broadcast list.
    EXPECT_EQ(types(receivedByB()), kList) << "the answer goes to the sender alone";
    {
        std::lock_guard<std::mutex> lock(live->state->stateMutex);
        EXPECT_TRUE(live->config.fileWriter.enabled);
        EXPECT_EQ(live->config.fileWriter.path, path);
    }
    auto keys = cfg();
    EXPECT_EQ(keys.at("vantorel.fileWriter.enabled"), "true");
    EXPECT_EQ(keys.at("vantorel.fileWriter.path"), path);

    // A message with neither field and no base turns recording off and empties the path.
    send(R"({"type":"vantorel.fileWriter.set"})");
    receivedByA();
    keys = cfg();
    EXPECT_EQ(keys.at("vantorel.fileWriter.enabled"), "false");
    EXPECT_EQ(keys.at("vantorel.fileWriter.path"), "");
}

// A folder the recorder could not write is refused when it is chosen: nothing changes (neither the
// recorder nor the file), the sender alone is told why, and the service logs it. Switching recording on
// or off in the folder in use is not judged again.
TEST_F(DeviceMessages, AFolderTheRecorderCouldNotWriteIsRefusedWhenChosen) {
    // A folder that is accepted first becomes the state that every refused case must leave
    // untouched.
    const std::string good = folder.file("recordings");
    send(R"({"type":"vantorel.fileWriter.set","enabled":true,"path":")" + good + "\"}");
    receivedByA();
    receivedByB();
    // Creates a plain file, so that a "folder" at that path, or below it, cannot be created.
    std::ofstream(folder.file("plain-file")) << "a file";
    struct Case {
        std::string path;
        std::string error;
        std::string code;     // beside the words, for the browser to word
        std::string system;   // the system error's code in "args", empty when there is none
    };
    const Case cases[] = {
        {folder.file("plain-file"), "cannot create the folder: Not a directory", "cannot_create_folder", "not_a_folder"},
        {folder.file("plain-file") + "/below", "cannot create the folder: Not a directory", "cannot_create_folder",
         "not_a_folder"},
        {"/proc/self", "cannot create the folder: Operation not permitted", "cannot_create_folder", "permission"},
        // Where it lies would depend on the service's working folder.
        {"recordings/here",
         "the folder is not given from the root ('/'): where it lies would depend on the service's working folder",
         "relative_folder", ""},
    };
    // Each refused case also sends "enabled": false. The checks below prove that this switch was
    // dropped along with the folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A recorder made for each case, so the warning is looked for only among that case's log
        // lines.
        LogRecorder log({kWsLog});
        // The message is built as a JSON object, so every path reaches the handler correctly
        // escaped.
        Poco::JSON::Object choice;
        choice.set("type", "vantorel.fileWriter.set");
        choice.set("enabled", false);
        choice.set("path", c.path);
        std::ostringstream text;
        choice.stringify(text);
        send(text.str());
        const auto got = receivedByA();
        // A refusal brings only the result, and no device list at all.
        ASSERT_EQ(types(got), std::vector<std::string>{"vantorel.fileWriter.result"});
        EXPECT_FALSE(got[0]->getValue<bool>("ok"));
        EXPECT_EQ(got[0]->getValue<std::string>("error"), c.error);
        EXPECT_EQ(got[0]->getValue<std::string>("code"), c.code);
        EXPECT_EQ(got[0]->getObject("args")->optValue<std::string>("system", ""), c.system);
        EXPECT_EQ(got[0]->getValue<std::string>("path"), c.path);
        EXPECT_TRUE(receivedByB().empty());
        EXPECT_TRUE(log.has(kWsLog, P_WARN, "vantorel.fileWriter.set from " + peerA + ": cannot record in '" + c.path +
                                                "' (" + c.error + ") -- nothing changed"));
        // The recorder's folder, its switch and both file keys still hold the accepted folder with
        // recording on.
        EXPECT_EQ(live->fileWriter()->resolvedFolder(), good);
        EXPECT_TRUE(live->fileWriter()->enabled.load()) << "the switch sent with the refused folder changed nothing";
        EXPECT_EQ(cfg().at("vantorel.fileWriter.path"), good);
        EXPECT_EQ(cfg().at("vantorel.fileWriter.enabled"), "true");
    }
    // The folder in use turned into a file meanwhile: switching off is not refused.
    std::filesystem::remove_all(good);
    std::ofstream(good) << "now a file";
    send(R"({"type":"vantorel.fileWriter.set","enabled":false,"path":")" + good + "\"}");
    const auto got = receivedByA();
    ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.fileWriter.result", "vantorel.devices.list"}));
    EXPECT_TRUE(got[0]->getValue<bool>("ok"));
    EXPECT_FALSE(live->fileWriter()->enabled.load());
}

// A choice that carries its base ("base": what the sender's form showed of the fields it changed) sends only
// what it changed: what it leaves out stays as it is. When another client changed a sent field meanwhile (to
// something else than this one asks for) nothing changes, and the sender alone is told which fields and
// what is in force.
TEST_F(DeviceMessages, AChoiceWithItsBaseChangesOnlyWhatItSendsAndNothingAnotherClientChanged) {
    // The base is compared with what is in force. A refusal happens only when a sent field's base
    // differs from the value in force and the value sent also differs from it.
    const std::string first = folder.file("first");
    const std::string second = folder.file("second");
    send(R"({"type":"vantorel.fileWriter.set","enabled":true,"path":")" + first + R"("})");
    receivedByA();
    receivedByB();
    // Drains B first and returns A's messages, so both queues are empty at the start of each step.
    const auto choice = [this](const std::string& text) {
        send(text);
        receivedByB();
        return receivedByA();
    };
    const auto inForce = [this] { return live->fileWriterChoice(); };

    // The switch alone: the folder stays.
    auto got = choice(R"({"type":"vantorel.fileWriter.set","enabled":false,"base":{"enabled":true}})");
    ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.fileWriter.result", "vantorel.devices.list"}));
    EXPECT_TRUE(got[0]->getValue<bool>("ok"));
    EXPECT_EQ(inForce(), (EngineConfig::FileWriterConfig{false, first}));
    EXPECT_EQ(cfg().at("vantorel.fileWriter.path"), first);

    // A form filled while recording was on switches it off again: what it asks for is in force already.
    got = choice(R"({"type":"vantorel.fileWriter.set","enabled":false,"base":{"enabled":true}})");
    EXPECT_TRUE(got.at(0)->getValue<bool>("ok"));

    // A form that still shows another folder: refused, nothing changes, no device list.
    LogRecorder log({kWsLog});
    // The base path "/elsewhere" differs from the folder in force, and so does the folder asked
    // for. The choice is refused and the changed field is named.
    got = choice(R"({"type":"vantorel.fileWriter.set","path":")" + second + R"(","base":{"path":"/elsewhere"}})");
    ASSERT_EQ(types(got), std::vector<std::string>{"vantorel.fileWriter.result"});
    EXPECT_FALSE(got[0]->getValue<bool>("ok"));
    EXPECT_EQ(got[0]->getValue<std::string>("code"), "changed_elsewhere");
    ASSERT_EQ(got[0]->getArray("changed")->size(), 1u);
    EXPECT_EQ(got[0]->getArray("changed")->getElement<std::string>(0), "path");
    EXPECT_EQ(got[0]->getObject("in_force")->getValue<std::string>("path"), first);
    EXPECT_FALSE(got[0]->getObject("in_force")->getValue<bool>("enabled"));
    EXPECT_TRUE(log.has(kWsLog, P_INFO, "vantorel.fileWriter.set from " + peerA +
                                            ": nothing changed -- another client changed the recorder's path since "
                                            "this one's form was filled"));
    EXPECT_EQ(inForce(), (EngineConfig::FileWriterConfig{false, first}));

    // The same from the folder in force: the folder changes, the switch stays off.
    got = choice(R"({"type":"vantorel.fileWriter.set","path":")" + second + R"(","base":{"path":")" + first + R"("}})");
    EXPECT_TRUE(got.at(0)->getValue<bool>("ok"));
    EXPECT_EQ(got.at(0)->getValue<std::string>("path"), second);
    EXPECT_FALSE(got.at(0)->getValue<bool>("enabled"));
    EXPECT_EQ(inForce(), (EngineConfig::FileWriterConfig{false, second}));
    EXPECT_EQ(cfg().at("vantorel.fileWriter.enabled"), "false");
}

// Texts a browser may send that a property reader would change on the way back: references, backslashes,
// blanks at either end, comment and separator characters, bytes beyond ASCII.
const std::vector<std::string> kAwkwardTexts = {
    "${vantorel.deviceIn}", "/srv/rec-${port}", "C:\\rec\\", "\\\\server\\share\\day", " Card B ", "\tx\t",
    "a\\tb\\n",             "$",                "${",         "#x",                       "! y",       "x = y : z",
    "caf\xC3\xA9 \xE2\x80\x94 2", "Card A",     "",
};

// Builds a message through a JSON object, so every text, whatever its characters, is escaped as
// JSON. A value may be a bool, an int or a string.
std::string message(const std::string& type, const std::vector<std::pair<std::string, Poco::Dynamic::Var>>& fields) {
    Poco::JSON::Object object;
    object.set("type", type);
    for (const auto& [key, value] : fields) object.set(key, value);
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

TEST_F(DeviceMessages, EveryKeyTheMessagesWriteReadsBackAtTheNextStartExactlyAsWritten) {
    for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
        const std::string& text = kAwkwardTexts[i];
        SCOPED_TRACE("[" + text + "]");
        // Realtime alternates from one text to the next, starting on at the first one.
        const bool realtime = i % 2 == 0;
        send(message("vantorel.api.set", {{"api", text}}));
        send(message("vantorel.device.set", {{"side", std::string("input")}, {"name", text}}));
        send(message("vantorel.device.set", {{"side", std::string("output")}, {"name", text}}));
        send(message("vantorel.priority.set", {{"realtime", realtime}, {"process", text}, {"thread", text}}));
        // The frame counts 64 plus the index stay within the range the engine keeps. Each one
        // differs from the last, so every count is stored exactly.
        send(message("vantorel.buffer.set", {{"frames", static_cast<int>(64 + i)}}));
        send(message("vantorel.asrc.set", {{"mode", text}}));
        // A folder is given from the root (a relative one is refused): the same text below "/".
        const std::string folderText = text.empty() || text[0] == '/' ? text : "/" + text;
        send(message("vantorel.fileWriter.set", {{"enabled", false}, {"path", folderText}}));
        receivedByA();
        receivedByB();

        CfgWriter::instance().flush();
        // Reads the file the way the service would at its next start.
        const ServiceConfig next = loadServiceConfig(cfgPath);
        // An empty API changes nothing, so the API of the text before stays.
        const std::string api = storedApiName(text.empty() ? kAwkwardTexts[i - 1] : text);
        EXPECT_EQ(next.api, api);
        EXPECT_EQ(next.apiIn, api);
        EXPECT_EQ(next.apiOut, api);
        EXPECT_EQ(next.deviceIn, text);
        EXPECT_EQ(next.deviceOut, text);
        // The file is compared with the priorities the engine holds. For an empty text those are
        // the ones the previous text left, since an empty text changes neither.
        const ConfiguredPriorities held = configuredPriorities(*live);
        EXPECT_EQ(next.realtime, realtime);
        EXPECT_EQ(next.processPriority, held.process);
        EXPECT_EQ(next.threadPriority, held.thread);
        if (!text.empty()) {
            EXPECT_EQ(next.processPriority, text);
            EXPECT_EQ(next.threadPriority, text);
        }
        EXPECT_EQ(next.bufferFrames, static_cast<std::int32_t>(64 + i));
        EXPECT_EQ(next.asrc, storedAsrcMode(text));
        EXPECT_FALSE(next.fileWriterEnabled);
        EXPECT_EQ(next.fileWriterPath, folderText);
    }
    // The recorder switched on, into a folder whose name holds the same kinds of characters.
    const std::string path = folder.file("rec ${port}\\ ");
    send(message("vantorel.fileWriter.set", {{"enabled", true}, {"path", path}}));
    // "OFF" is stored lower-cased.
    send(message("vantorel.asrc.set", {{"mode", std::string("OFF")}}));
    receivedByA();
    receivedByB();
    CfgWriter::instance().flush();
    const ServiceConfig next = loadServiceConfig(cfgPath);
    EXPECT_TRUE(next.fileWriterEnabled);
    EXPECT_EQ(next.fileWriterPath, path);
    EXPECT_EQ(next.asrc, "off");
}

TEST_F(DeviceMessages, ARefusedDeviceIsReportedByTheEngineAndStoredAllTheSame) {
    // Opening any stream on WASAPI or DirectSound now fails with a driver error carrying the text
    // "device busy".
    FakeAudioBackend::ApiTable broken = cards({"Card A", "Card B"});
    broken.openResult = platform::AudioError::DriverError;
    broken.openText = "device busy";
    backend.setApi(AudioApi::Wasapi, broken);
    backend.setApi(AudioApi::DirectSound, broken);

    send(R"({"type":"vantorel.device.set","side":"input","name":"Card B"})");
    auto got = receivedByA();
    ASSERT_EQ(types(got), (std::vector<std::string>{"vantorel.device.result", "vantorel.devices.list"}));
    EXPECT_FALSE(got[0]->getValue<bool>("ok"));
    EXPECT_NE(got[0]->getValue<std::string>("error").find("device busy"), std::string::npos);
    // The engine reports the failure, yet the device is written to the file all the same.
    EXPECT_EQ(cfg().at("vantorel.deviceIn"), "Card B");

    send(R"({"type":"vantorel.api.set","api":"ds","side":"output"})");
    got = receivedByA();
    // Checked before front(), which must not be called on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(types(got).front(), "vantorel.api.result");
    EXPECT_FALSE(got[0]->getValue<bool>("ok"));
    // The failed API change is stored anyway.
    EXPECT_EQ(cfg().at("vantorel.apiOut"), "ds");
}

// Every type, without a configuration file: the engine is called and the list broadcast, no key written.
TEST_F(DeviceMessages, WithoutAConfigurationFileEveryMessageStillReachesTheEngine) {
    // The expected types follow the same pattern as with a file: API and priority changes bring
    // two lists, a device, buffer or rate-conversion change brings one, and the counter resets
    // bring the list alone. The cases build on one another; the output device is named on the
    // DirectSound back end chosen just before.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {R"({"type":"vantorel.api.set","api":"ds","side":"input"})",
         {"vantorel.api.result", "vantorel.devices.list", "vantorel.devices.list"}},
        {R"({"type":"vantorel.api.set","api":"ds"})",
         {"vantorel.api.result", "vantorel.devices.list", "vantorel.devices.list"}},
        {R"({"type":"vantorel.priority.set","realtime":false})",
         {"vantorel.priority.result", "vantorel.devices.list", "vantorel.devices.list"}},
        {R"({"type":"vantorel.device.set","side":"output","name":"Card B"})",
         {"vantorel.device.result", "vantorel.devices.list"}},
        {R"({"type":"vantorel.buffer.set","frames":128})", {"vantorel.buffer.result", "vantorel.devices.list"}},
        {R"({"type":"vantorel.device.reset_counters"})", kList},
        {R"({"type":"vantorel.audio.reset_counters"})", kList},
        {R"({"type":"vantorel.asrc.set","mode":"off"})", {"vantorel.asrc.result", "vantorel.devices.list"}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        fromA(*withoutCfg, text);
        expectBothReceived(want);
    }
    // For the recorder, the result goes only to A, while B gets the list.
    fromA(*withoutCfg, R"({"type":"vantorel.fileWriter.set","enabled":false,"path":")" + folder.file("x") + "\"}");
    EXPECT_EQ(types(receivedByA()), (std::vector<std::string>{"vantorel.fileWriter.result", "vantorel.devices.list"}));
    EXPECT_EQ(types(receivedByB()), kList);
    EXPECT_EQ(live->fileWriter()->resolvedFolder(), folder.file("x"));
    EXPECT_EQ(configured(&EngineConfig::apiIn), "ds");
    EXPECT_EQ(configured(&EngineConfig::deviceOut), "Card B");
    EXPECT_EQ(configured(&EngineConfig::asrc), "off");
    EXPECT_EQ(backend.openedStreams().back().framesAsked, 128u);
    CfgWriter::instance().flush();
    // The configuration file was never created, even after a flush.
    EXPECT_FALSE(std::ifstream(cfgPath).good()) << "no file was written";
}

TEST_F(DeviceMessages, WithoutAnEngineTheMessagesAreDroppedWithTheWarning) {
    LogRecorder log({kWsLog});
    // A local handler with no engine, destroyed at the end of the test, before the fixture's
    // teardown.
    WsHandler engineless(&registry, nullptr, cfgPath, storage.get(), settings.get());
    fromA(engineless, R"({"type":"vantorel.buffer.set","frames":512})");
    // Nothing at all comes back, not even a list.
    EXPECT_TRUE(receivedByA().empty());
    EXPECT_TRUE(cfg().empty());
    EXPECT_TRUE(log.has(kWsLog, P_WARN,
                        "WebSocket message \"vantorel.buffer.set\" from " + peerA + " dropped: the DSP engine did not start"));
}

// The conversion truncates toward zero within the uint32 range, so -0.9 becomes 0. Anything else
// maps to the largest uint32 instead of an out-of-range cast: -1 and below, 2^32 and above, both
// infinities and NaN. 4294967295.0 is exactly the largest value. The buffer test's clamp then
// turns these into 32 or 8192.
TEST(DeviceMessageFrames, TheFrameCountIsConvertedWithoutUndefinedBehaviour) {
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(requestedBufferFrames(64.9), 64u);
    EXPECT_EQ(requestedBufferFrames(-0.9), 0u);
    EXPECT_EQ(requestedBufferFrames(-1.0), largest);
    EXPECT_EQ(requestedBufferFrames(4294967295.0), largest);
    EXPECT_EQ(requestedBufferFrames(4294967296.0), largest);
    EXPECT_EQ(requestedBufferFrames(std::numeric_limits<double>::infinity()), largest);
    EXPECT_EQ(requestedBufferFrames(-std::numeric_limits<double>::infinity()), largest);
    EXPECT_EQ(requestedBufferFrames(std::numeric_limits<double>::quiet_NaN()), largest);
}

} // namespace

} // namespace device_messages_test
} // namespace
