// "/api/devices", "/api/device", "/api/audio/api" and "/api/browse/dir" through the real server and
// router: the engine on the scripted audio back end, WebSocket clients watching the registry, the keys
// read back from "vantorel.cfg", and the folder browser over a temporary tree and a fixture mount table.
#include "web/http/Handlers.h"

#include "persistence/CfgWriter.h"
#include "web/http/Server.h"
#include "service/ServiceConfig.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/host/DeviceRequests.h"
#include "engines/host/VantorelEngine.h"
#include "platform/files/MountTable.h"

#include "support/FakeAudioBackend.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {
namespace handlers_devices_test {
using namespace vantorel;
using namespace vantorel::test;
using platform::AudioApi;
using platform::FakeAudioBackend;

namespace {

// Only the status and body are kept; these tests read no headers.
struct Reply {
    int status = 0;
    std::string body;
};

// A fresh session per call. The Origin header is sent only when one is given, so requests count as
// same-site unless a test asks otherwise.
Reply ask(unsigned short port, const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& origin = "") {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!origin.empty()) request.set("Origin", origin);
    // PUT and POST always declare a JSON body with a length, even when empty. An empty PUT
    // therefore reaches the handler as an empty body and is refused as invalid JSON.
    if (!body.empty() || method == "PUT" || method == "POST") {
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// The keys of a property file as the service reads them back (blanks around "=" dropped; the writer
// writes no continuation lines).
std::map<std::string, std::string> readKeys(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    // Blank lines, '#' comments and lines without '=' are skipped. The split is at the first '=',
    // so "vantorel.deviceIn=x = y : z" gives the key "vantorel.deviceIn" and the value "x = y :
    // z". A repeated key keeps its last value.
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        // Both sides are trimmed, so leading or trailing blanks of a value cannot be seen through
        // this helper.
        keys[Poco::trim(line.substr(0, equals))] = Poco::trim(line.substr(equals + 1));
    }
    return keys;
}

// Starts nothing and returns a default-constructed std::thread, which is not joinable.
std::thread noMonitor(VantorelEngine&) { return {}; }

// Each named card gets 2 input and 2 output channels, so each card appears among both the inputs
// and the outputs of the device list.
FakeAudioBackend::ApiTable cards(std::vector<std::string> names) {
    FakeAudioBackend::ApiTable table;
    for (auto& name : names) table.devices.push_back({name, 2, 2});
    return table;
}

class HandlersDevicesTest : public ::testing::Test {
protected:
    // The engine's analyser starter is replaced before any engine is built. The fake back end gets
    // three APIs: two Wasapi cards, two ASIO cards and one DirectSound card.
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::load(folder_.file("ui_password.dat"));
        VantorelEngine::analyserStarter = &noMonitor;
        backend_.setApi(AudioApi::Wasapi, cards({"Card A USB", "Card B PCI"}));
        backend_.setApi(AudioApi::Asio, cards({"ASIO Card", "Other ASIO"}));
        backend_.setApi(AudioApi::DirectSound, cards({"Card A USB"}));
    }
    // The server holds a raw pointer to the engine, so it is drained of handlers before the engine
    // is destroyed. The static starter is then put back.
    void TearDown() override {
        if (server_) {
            server_->stopAccepting();
            EXPECT_TRUE(server_->waitForHandlers(10000));
        }
        engine_.reset();
        VantorelEngine::analyserStarter = savedStarter_;
        UiAuth::resetForTesting();
    }

    // A stopped engine only records choices. With `run` set, wantRunning is stored under the
    // engine's mutex before start() opens streams on the fake back end.
    void startEngine(EngineConfig config, bool run = false) {
        config.realtime = false;
        // A stopped engine only stores its choices; a running one reopens its streams on the fakes.
        config.enabled = run;
        engine_ = std::make_unique<VantorelEngine>(std::move(config));
        // Broadcast texts are collected under `sentMutex_`, since `engineSent()` copies them from
        // the test thread.
        engine_->setBroadcaster([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex_);
            engineSent_.push_back(text);
        });
        if (run) {
            std::lock_guard<std::mutex> lock(engine_->engineMutex);
            relaxedStore(engine_->state->wantRunning, true);
            engine_->start();
        }
    }

    // The server gets the engine, the registry and the configuration path. An empty path makes the
    // endpoints write no file.
    void startServer(const std::string& cfgPath) {
        server_ = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry_, engine_.get(), nullptr,
                                           nullptr, cfgPath);
        server_->start();
    }

    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& origin = "") {
        return ask(server_->boundPort(), method, target, body, origin);
    }

    std::string cfgPath() const { return folder_.file("vantorel.cfg"); }

    // Writes go through the CfgWriter singleton. Flushing first makes the file hold every change
    // made so far before it is parsed.
    std::map<std::string, std::string> flushedKeys() {
        CfgWriter::instance().flush();
        return readKeys(cfgPath());
    }

    // Returns a copy taken under the lock, so the caller can iterate without holding it.
    std::vector<std::string> engineSent() {
        std::lock_guard<std::mutex> lock(sentMutex_);
        return engineSent_;
    }

    // Initialised when the fixture is constructed, before SetUp overwrites the static, so TearDown
    // can restore the starter found at that point.
    VantorelEngine::AnalyserStarter savedStarter_ = VantorelEngine::analyserStarter;
    TemporaryFolder folder_;
    FakeAudioBackend backend_;
    WsClientRegistry registry_;
    std::unique_ptr<VantorelEngine> engine_;
    std::unique_ptr<Server> server_;
    std::mutex sentMutex_;
    std::vector<std::string> engineSent_;
};

// Two browser tabs registered in the server's registry.
struct Watchers {
    // Both clients connect through a WebSocket test server that registers them in the same
    // registry the HTTP server broadcasts to. The wait for two registrations lets every later
    // broadcast reach both clients; if they never register, the test fails but carries on.
    explicit Watchers(WsClientRegistry& registry) : server(registry) {
        first = connectWs(server.port(), "/ws?peer=first");
        second = connectWs(server.port(), "/ws?peer=second");
        EXPECT_TRUE(waitForClients(registry, 2)) << "the two WebSocket clients never registered";
    }
    WsTestServer server;
    std::unique_ptr<Poco::Net::WebSocket> first, second;
};

// With a null engine, every method on the three paths gets 503. That includes the methods the
// endpoints would otherwise refuse with 405, so the engine check comes first.
TEST_F(HandlersDevicesTest, WithoutAnEngineEveryAudioPathIs503BeforeTheMethodCheck) {
    startServer(cfgPath());
    const std::string unavailable = R"({"ok":false,"error":"engine unavailable"})";
    for (const char* path : {"/api/devices", "/api/device", "/api/audio/api"}) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            const Reply reply = call(method, path, std::string(method) == "GET" ? "" : "{}");
            EXPECT_EQ(reply.status, 503) << method << " " << path;
            EXPECT_EQ(reply.body, unavailable) << method << " " << path;
        }
    }
}

// The reply must equal devicesJson() exactly. Only the input was chosen, so current_output is
// empty. Each side lists both Wasapi cards, with 2 channels each way and the fake's 48000 Hz.
TEST_F(HandlersDevicesTest, DeviceListAndItsMethods) {
    EngineConfig config;
    config.api = "wasapi";
    config.deviceIn = "Card B PCI";
    startEngine(config);
    startServer(cfgPath());
    const Reply list = call("GET", "/api/devices");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body, engine_->devicesJson());
    const auto object = parseObject(list.body);
    EXPECT_EQ(object->getValue<std::string>("api"), "wasapi");
    EXPECT_EQ(object->getValue<std::string>("current_input"), "Card B PCI");
    EXPECT_EQ(object->getValue<std::string>("current_output"), "");
    for (const char* side : {"inputs", "outputs"}) {
        const auto devices = object->getArray(side);
        ASSERT_TRUE(devices) << side;
        ASSERT_EQ(devices->size(), 2u) << side;
        const auto first = devices->getObject(0);
        EXPECT_EQ(first->getValue<std::string>("name"), "Card A USB") << side;
        EXPECT_EQ(first->getValue<int>("input_channels"), 2) << side;
        EXPECT_EQ(first->getValue<int>("output_channels"), 2) << side;
        EXPECT_EQ(first->getValue<int>("current_sample_rate"), 48000) << side;
    }
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const Reply refused = call(method, "/api/devices", "{}");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.body, R"({"ok":false,"error":"GET only"})") << method;
    }
}

TEST_F(HandlersDevicesTest, ChoosingADeviceAppliesStoresAndAnnouncesIt) {
    // A comment line and an output key are written first; the last check makes sure the comment
    // survives every write.
    std::ofstream(cfgPath()) << "# kept\nvantorel.deviceOut=Card A USB\n";
    EngineConfig config;
    config.api = "wasapi";
    config.deviceOut = "Card A USB";
    startEngine(config);
    startServer(cfgPath());
    Watchers watchers(registry_);

    struct Case {
        const char* method;
        const char* body;
        const char* deviceIn;
        const char* deviceOut;
    };
    // The cases run in order on one engine, so each starts from the previous result. The PUT sets
    // the output while keeping the input "Card B PCI", and the last case clears the input while
    // the output stays.
    const Case cases[] = {
        {"POST", R"({"side":"input","name":"Card B PCI"})", "Card B PCI", "Card A USB"},
        {"PUT", R"({"side":"output","name":"Card B PCI"})", "Card B PCI", "Card B PCI"},
        // A missing name is the system's default device.
        {"POST", R"({"side":"input"})", "", "Card B PCI"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, "/api/device", c.body);
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.body, R"({"ok":true})") << c.body;
        EXPECT_EQ(engine_->config.deviceIn, c.deviceIn) << c.body;
        EXPECT_EQ(engine_->config.deviceOut, c.deviceOut) << c.body;
        const std::string list = engine_->devicesJson();
        // Each change sends one frame with the full device list to every registered client.
        EXPECT_EQ(receiveWsFrame(*watchers.first).payload, list) << c.body;
        EXPECT_EQ(receiveWsFrame(*watchers.second).payload, list) << c.body;
        const auto keys = flushedKeys();
        // "?" stands for an absent key, so a key that was never written fails the comparison.
        const std::string output = keys.count("vantorel.deviceOut") ? keys.at("vantorel.deviceOut") : "?";
        EXPECT_EQ(keys.count("vantorel.deviceIn") ? keys.at("vantorel.deviceIn") : "?", c.deviceIn) << c.body;
        EXPECT_EQ(output, c.deviceOut) << c.body;
    }
    std::ifstream in(cfgPath());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "# kept");
}

// With both sides on ASIO, choosing the input also writes deviceOut, overwriting the "Before"
// value. With mixed APIs only deviceIn changes. Every case gets its own folder, engine and server.
TEST_F(HandlersDevicesTest, BothDeviceKeysOnlyWhenBothSidesRunAsio) {
    struct Case {
        const char* apiIn;
        const char* apiOut;
        bool both;
    };
    const Case cases[] = {{"asio", "asio", true}, {"asio", "wasapi", false}, {"wasapi", "asio", false}};
    for (const Case& c : cases) {
        TemporaryFolder folder;
        const std::string path = folder.file("vantorel.cfg");
        std::ofstream(path) << "vantorel.deviceOut=Before\n";
        EngineConfig config;
        config.api = "wasapi";
        config.apiIn = c.apiIn;
        config.apiOut = c.apiOut;
        startEngine(config);
        startServer(path);
        const Reply reply = call("POST", "/api/device", R"({"side":"input","name":"ASIO Card"})");
        EXPECT_EQ(reply.body, R"({"ok":true})") << c.apiIn << "/" << c.apiOut;
        CfgWriter::instance().flush();
        const auto keys = readKeys(path);
        EXPECT_EQ(keys.at("vantorel.deviceIn"), "ASIO Card") << c.apiIn << "/" << c.apiOut;
        EXPECT_EQ(keys.at("vantorel.deviceOut"), c.both ? "ASIO Card" : "Before") << c.apiIn << "/" << c.apiOut;
        // The server is drained and destroyed at the end of each round, so the next startEngine
        // never destroys an engine a live server still points to.
        server_->stopAccepting();
        EXPECT_TRUE(server_->waitForHandlers(10000));
        server_.reset();
    }
}

// The engine runs on the fakes before the Wasapi table is swapped for one whose open fails with
// "device is busy". The request still answers 200 and the key is stored. The failure comes only
// through the engine's broadcast "vantorel.device.result", which must carry ok false and the back
// end's text.
TEST_F(HandlersDevicesTest, ADeviceThatCannotBeOpenedIsStillAcceptedAndTheEngineReportsIt) {
    EngineConfig config;
    config.api = "wasapi";
    startEngine(config, true);
    ASSERT_TRUE(engine_->running.load());
    FakeAudioBackend::ApiTable broken = cards({"Card A USB", "Card B PCI"});
    broken.openResult = platform::AudioError::InvalidDevice;
    broken.openText = "device is busy";
    backend_.setApi(AudioApi::Wasapi, broken);
    startServer(cfgPath());
    const Reply reply = call("POST", "/api/device", R"({"side":"output","name":"Card B PCI"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    bool reported = false;
    // Every device result seen must be a failure, and at least one must arrive.
    for (const std::string& text : engineSent()) {
        if (text.find("vantorel.device.result") == std::string::npos) continue;
        const auto result = parseObject(text);
        EXPECT_FALSE(result->getValue<bool>("ok"));
        EXPECT_NE(result->getValue<std::string>("error").find("device is busy"), std::string::npos) << text;
        reported = true;
    }
    EXPECT_TRUE(reported) << "no device result was broadcast";
    EXPECT_EQ(flushedKeys()["vantorel.deviceOut"], "Card B PCI");
}

// A side other than "input" or "output", or one missing or not a string, gives the side error. A
// body that is not a JSON object, empty included, gives "invalid JSON body". GET and DELETE get
// 405. Afterwards no device changed, and the configuration file was never created.
TEST_F(HandlersDevicesTest, DeviceRequestRefusals) {
    startEngine(EngineConfig{});
    startServer(cfgPath());
    struct Case {
        const char* method;
        const char* body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"POST", R"({"side":"left","name":"Card A USB"})", 400, R"({"ok":false,"error":"side must be input|output"})"},
        {"POST", R"({"name":"Card A USB"})", 400, R"({"ok":false,"error":"side must be input|output"})"},
        {"POST", R"({"side":["input"]})", 400, R"({"ok":false,"error":"side must be input|output"})"},
        {"POST", "side=input", 400, R"({"ok":false,"error":"invalid JSON body"})"},
        {"POST", "[1,2]", 400, R"({"ok":false,"error":"invalid JSON body"})"},
        {"PUT", "", 400, R"({"ok":false,"error":"invalid JSON body"})"},
        {"GET", "", 405, R"({"ok":false,"error":"POST required"})"},
        {"DELETE", "", 405, R"({"ok":false,"error":"POST required"})"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, "/api/device", c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.body;
    }
    EXPECT_EQ(engine_->config.deviceIn, "");
    EXPECT_EQ(engine_->config.deviceOut, "");
    EXPECT_FALSE(std::ifstream(cfgPath()).good()) << "a refused request wrote the configuration file";
}

// The file starts with a per-side "ds" input API and both devices. Bodies whose "api" is absent,
// empty, null or an object are refused. A POST with another site's Origin is refused with 403
// before anything changes.
TEST_F(HandlersDevicesTest, ChoosingTheApiSwitchesStoresAndAnnounces) {
    // A per-side choice made earlier must not outlive the new common API.
    std::ofstream(cfgPath()) << "vantorel.api=wasapi\nvantorel.apiIn=ds\nvantorel.deviceIn=Card A USB\n"
                                "vantorel.deviceOut=Card B PCI\n";
    EngineConfig config;
    config.api = "wasapi";
    config.apiIn = "ds";
    config.deviceIn = "Card A USB";
    config.deviceOut = "Card B PCI";
    startEngine(config);
    startServer(cfgPath());
    Watchers watchers(registry_);

    for (const char* body : {"{}", R"({"api":""})", R"({"api":null})", R"({"api":{"x":1}})"}) {
        const Reply empty = call("POST", "/api/audio/api", body);
        EXPECT_EQ(empty.status, 400) << body;
        EXPECT_EQ(empty.body, R"({"ok":false,"error":"api parameter required"})") << body;
    }
    EXPECT_EQ(call("POST", "/api/audio/api", "not json").body, R"({"ok":false,"error":"invalid JSON body"})");
    const Reply get = call("GET", "/api/audio/api");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, R"({"ok":false,"error":"POST required"})");
    const Reply crossSite = call("POST", "/api/audio/api", R"({"api":"asio"})", "http://elsewhere.example");
    EXPECT_EQ(crossSite.status, 403);
    EXPECT_EQ(engine_->config.api, "wasapi");

    // A real switch sets the common API and both per-side APIs to "asio", clears the devices, and
    // announces the new list to both clients.
    const Reply reply = call("POST", "/api/audio/api", R"({"api":"asio"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(engine_->config.api, "asio");
    EXPECT_EQ(engine_->config.apiIn, "asio");
    EXPECT_EQ(engine_->config.apiOut, "asio");
    EXPECT_EQ(engine_->config.deviceIn, "");
    const std::string list = engine_->devicesJson();
    EXPECT_EQ(receiveWsFrame(*watchers.first).payload, list);
    EXPECT_EQ(receiveWsFrame(*watchers.second).payload, list);
    // Comparing the whole map checks that exactly these five keys remain, the stale "ds" side key
    // included.
    const std::map<std::string, std::string> expected{{"vantorel.api", "asio"},     {"vantorel.apiIn", "asio"},
                                                      {"vantorel.apiOut", "asio"},  {"vantorel.deviceIn", ""},
                                                      {"vantorel.deviceOut", ""}};
    EXPECT_EQ(flushedKeys(), expected);
}

// Each name given is written and kept as the engine stores it, e.g. "Default" becomes "wasapi", in
// the common key and both side keys alike.
TEST_F(HandlersDevicesTest, TheApiIsStoredAsTheEngineStoresItAndARepeatedChoiceKeepsTheDevices) {
    // The file names the API as the engine stores it, so that the next start reports the same name.
    const struct {
        const char* body;
        const char* stored;
    } names[] = {
        {R"({"api":"Default"})", "wasapi"},
        {R"({"api":"ASIO"})", "asio"},
        {R"({"api":"DS"})", "ds"},
    };
    startEngine(EngineConfig{});
    startServer(cfgPath());
    for (const auto& c : names) {
        EXPECT_EQ(call("POST", "/api/audio/api", c.body).body, R"({"ok":true})") << c.body;
        const auto keys = flushedKeys();
        for (const char* key : {"vantorel.api", "vantorel.apiIn", "vantorel.apiOut"}) {
            EXPECT_EQ(keys.at(key), c.stored) << c.body << " " << key;
        }
        EXPECT_EQ(engine_->config.api, c.stored) << c.body;
    }
}

// The running engine is built from the file as the service would build it, so both sides run the
// common "wasapi". Choosing "wasapi" or "Default" again must leave the devices and the API in the
// file as they were.
TEST_F(HandlersDevicesTest, ChoosingTheRunningApiAgainKeepsTheDevicesInTheFileAndAfterARestart) {
    std::ofstream(cfgPath()) << "vantorel.api=wasapi\nvantorel.deviceIn=Card B PCI\nvantorel.deviceOut=Card A USB\n";
    // As the service builds it from that file: sides without a key of their own run the common API.
    const ServiceConfig before = loadServiceConfig(cfgPath());
    EngineConfig config;
    config.api = before.api;
    config.apiIn = before.apiIn;
    config.apiOut = before.apiOut;
    config.deviceIn = "Card B PCI";
    config.deviceOut = "Card A USB";
    startEngine(config, true);
    ASSERT_TRUE(engine_->running.load());
    startServer(cfgPath());

    // "Default" is the running API under another name: nothing changes, in the engine or in the file.
    for (const char* body : {R"({"api":"wasapi"})", R"({"api":"Default"})"}) {
        EXPECT_EQ(call("POST", "/api/audio/api", body).body, R"({"ok":true})") << body;
        const auto keys = flushedKeys();
        EXPECT_EQ(keys.at("vantorel.deviceIn"), "Card B PCI") << body;
        EXPECT_EQ(keys.at("vantorel.deviceOut"), "Card A USB") << body;
        EXPECT_EQ(keys.at("vantorel.api"), "wasapi") << body;
    }

    // The next start reads the file as the service does and opens the same devices.
    server_->stopAccepting();
    ASSERT_TRUE(server_->waitForHandlers(10000));
    server_.reset();
    engine_.reset();
    const ServiceConfig file = loadServiceConfig(cfgPath());
    EngineConfig next;
    next.api = file.api;
    next.apiIn = file.apiIn;
    next.apiOut = file.apiOut;
    next.deviceIn = file.deviceIn;
    next.deviceOut = file.deviceOut;
    // The new engine is built only from what the file holds. Its device list must name the same
    // API and devices as before.
    startEngine(next, true);
    ASSERT_TRUE(engine_->running.load());
    Poco::JSON::Parser parser;
    const auto list = parser.parse(engine_->devicesJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(list->getValue<std::string>("api"), "wasapi");
    EXPECT_EQ(list->getValue<std::string>("current_input"), "Card B PCI");
    EXPECT_EQ(list->getValue<std::string>("current_output"), "Card A USB");
}

// Each text goes into the API key (unless empty) and both device keys. Read back by
// loadServiceConfig, the device names must come out byte for byte, including the "${...}" forms,
// backslashes, outer blanks and tabs, '#', and '=' or ':'. The API must read back as storedApiName
// makes of the text and as the engine holds it.
TEST_F(HandlersDevicesTest, TheKeysTheEndpointsWriteReadBackAtTheNextStartExactlyAsWritten) {
    startEngine(EngineConfig{});
    startServer(cfgPath());
    const std::string texts[] = {
        "${vantorel.deviceIn}", "/srv/rec-${port}", "C:\\rec\\", "\\\\server\\share", " Card B ", "\tx\t",
        "a\\tb",                "$",                "${",         "#x",               "x = y : z", "Card A USB", "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("[" + text + "]");
        Poco::JSON::Object api;
        api.set("api", text);
        std::ostringstream apiBody;
        api.stringify(apiBody);
        // An empty API is refused before anything is written; the devices below still are.
        if (!text.empty()) {
            EXPECT_EQ(call("POST", "/api/audio/api", apiBody.str()).status, 200);
        }
        for (const char* side : {"input", "output"}) {
            Poco::JSON::Object device;
            device.set("side", std::string(side));
            device.set("name", text);
            std::ostringstream body;
            device.stringify(body);
            EXPECT_EQ(call("POST", "/api/device", body.str()).status, 200) << side;
        }
        CfgWriter::instance().flush();
        const ServiceConfig next = loadServiceConfig(cfgPath());
        EXPECT_EQ(next.api, engine_->config.api);
        if (!text.empty()) {
            EXPECT_EQ(next.api, storedApiName(text));
        }
        EXPECT_EQ(next.deviceIn, text);
        EXPECT_EQ(next.deviceOut, text);
    }
}

// With no configuration path, both requests still succeed and the engine changes. No file appears
// in the temporary folder or in the working folder.
TEST_F(HandlersDevicesTest, AnEmptyConfigurationPathWritesNothing) {
    startEngine(EngineConfig{});
    startServer("");
    EXPECT_EQ(call("POST", "/api/audio/api", R"({"api":"asio"})").body, R"({"ok":true})");
    EXPECT_EQ(call("POST", "/api/device", R"({"side":"input","name":"ASIO Card"})").body, R"({"ok":true})");
    EXPECT_EQ(engine_->config.deviceIn, "ASIO Card");
    CfgWriter::instance().flush();
    EXPECT_FALSE(std::ifstream(cfgPath()).good());
    EXPECT_FALSE(std::ifstream("vantorel.cfg").good()) << "written into the working folder";
}

// The folder browser over a temporary tree with a fixture mount table: "<root>/net" is an NFS mount.
class BrowseDirTest : public ::testing::Test {
protected:
    // The temporary folder is resolved with realpath, so expected paths match the resolved paths
    // the server reports. The tree holds visible and hidden folders, a file, a folder to be
    // locked, and two symlinks: "x/up" to "net" and "x/file-link" to the file.
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::load(folder_.file("ui_password.dat"));
        // realpath with a null buffer allocates the result, hence the free below.
        char* real = ::realpath(folder_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        std::free(real);
        for (const char* dir : {"B", "a", ".hidden", "x", "x/y", "with space", "net", "net/inside", "locked",
                                "locked/secret"}) {
            ASSERT_EQ(::mkdir((root_ + "/" + dir).c_str(), 0755), 0) << dir;
        }
        std::ofstream(root_ + "/c.txt") << "a file";
        ASSERT_EQ(::symlink((root_ + "/net").c_str(), (root_ + "/x/up").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/c.txt").c_str(), (root_ + "/x/file-link").c_str()), 0);
        mountinfo_ = folder_.file("mountinfo");
        // The fixture mount table puts NFS at "<root>/net" and CIFS at "/mnt/share" beside ext4,
        // vfat, proc and tmpfs, with one vfat line repeated. The drives listing checked below
        // holds "/", "/boot/efi" once, and both network mounts.
        std::ofstream(mountinfo_) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                     "23 22 0:21 / /proc rw - proc proc rw\n"
                                     "24 22 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n"
                                     "25 22 0:25 / /dev/shm rw - tmpfs tmpfs rw\n"
                                     "26 22 0:40 / "
                                  << root_
                                  << "/net rw - nfs4 server:/export rw\n"
                                     "27 22 0:41 / /mnt/share rw - cifs //server/share rw\n"
                                     "28 22 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n";
        // Mount lookups read this file from now on, until TearDown restores the source once the
        // server is drained.
        platform::MountTable::setSourceForTesting(mountinfo_);
        server_ = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           "");
        server_->start();
    }
    void TearDown() override {
        server_->stopAccepting();
        EXPECT_TRUE(server_->waitForHandlers(10000));
        platform::MountTable::setSourceForTesting("");
        UiAuth::resetForTesting();
    }

    Reply browse(const std::string& query, const std::string& method = "GET") {
        return ask(server_->boundPort(), method, "/api/browse/dir" + query);
    }

    TemporaryFolder folder_;
    std::string root_, mountinfo_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
};

// Keeps everything up to and including the last '/', e.g. "/tmp/abc" gives "/tmp/". A path that
// already ends in '/' comes back unchanged.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// No path, an unknown parameter or an empty path gives the drives list. A listing holds only
// non-hidden folders, sorted by byte so "B" comes before "a". The symlink "up" to a folder is
// listed; "file-link" and "c.txt" are not. "current" ends in '/'. '+' and "%20" both decode to a
// space, ".." is resolved, and of repeated path parameters the last one counts. A file, a link to
// a file, a path below a file or a missing path gives 404 with the same body.
TEST_F(BrowseDirTest, DrivesAndFolders) {
    ScopedLogTap log({"vantorel.http"});
    const std::string drives = R"({"current":"","dirs":["/","/boot/efi",")" + root_ +
                               R"(/net","/mnt/share"],"parent":""})";
    const std::string rootListing = R"({"current":")" + root_ + R"(/","dirs":["B","a","locked","net","with space","x"],"parent":")" +
                                    parentOf(root_) + R"("})";
    const std::string xListing = R"({"current":")" + root_ + R"(/x/","dirs":["up","y"],"parent":")" + root_ + R"(/"})";
    const std::string notFound = R"({"code":"not_found","error":"Directory not found"})";
    struct Case {
        std::string query;
        std::string body;
        int status = 200;
    };
    const std::vector<Case> cases = {
        {"", drives},
        {"?other=1", drives},
        {"?path=", drives},
        {"?path=" + root_, rootListing},
        {"?path=" + root_ + "/", rootListing},
        {"?path=" + root_ + "/x", xListing},
        {"?path=" + root_ + "/x/y/..", xListing},
        {"?path=" + root_ + "/x/y", R"({"current":")" + root_ + R"(/x/y/","dirs":[],"parent":")" + root_ + R"(/x/"})"},
        {"?path=" + root_ + "/with+space", R"({"current":")" + root_ + R"(/with space/","dirs":[],"parent":")" + root_ + R"(/"})"},
        {"?path=" + root_ + "/with%20space", R"({"current":")" + root_ + R"(/with space/","dirs":[],"parent":")" + root_ + R"(/"})"},
        {"?path=%2Fnowhere&path=" + root_ + "/x", xListing},
        {"?path=" + root_ + "/x&path=", drives},
        // No folder there: the error comes with an error status, so that a caller reading the status alone
        // does not take a file for a folder.
        {"?path=" + root_ + "/c.txt", notFound, 404},
        {"?path=" + root_ + "/c.txt/below", notFound, 404},
        {"?path=" + root_ + "/x/file-link", notFound, 404},
        {"?path=" + root_ + "/missing", notFound, 404},
        {"?path=" + root_ + "/.hidden/..", rootListing},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            const Reply reply = browse(c.query, method);
            EXPECT_EQ(reply.status, c.status) << c.query;
            EXPECT_EQ(reply.body, c.body) << c.query;
        }
    }
    // "/" itself has no parent, shown as an empty "parent".
    const auto top = parseObject(browse("?path=/").body);
    EXPECT_EQ(top->getValue<std::string>("current"), "/");
    EXPECT_EQ(top->getValue<std::string>("parent"), "");
    EXPECT_FALSE(top->has("error"));
    // No case above may be logged as a refused path.
    EXPECT_FALSE(log->contains("Refusing"));
}

// Relative paths are refused with their own code. Anything on or below a network mount is refused
// as not local, even a missing path, a symlink into the mount ("x/up"), or a route through "..".
// The log quotes the path as given after decoding, with the decoded newline shown as '?'.
TEST_F(BrowseDirTest, PathsOffTheLocalDrivesAreRefused) {
    struct Case {
        std::string query;
        std::string logged;
        bool relative = false;   // refused for its own reason: where it lies would depend on the working folder
    };
    const std::vector<Case> cases = {
        {"?path=x", "x", true},
        {"?path=.", ".", true},
        {"?path=recordings/here", "recordings/here", true},
        {"?path=//server/share", "//server/share"},
        {"?path=%2F%2Fserver%0Ashare", "//server?share"},
        {"?path=" + root_ + "/net", root_ + "/net"},
        {"?path=" + root_ + "/net/inside", root_ + "/net/inside"},
        {"?path=" + root_ + "/net/missing", root_ + "/net/missing"},
        {"?path=" + root_ + "/x/up", root_ + "/x/up"},
        {"?path=" + root_ + "/x/up/inside", root_ + "/x/up/inside"},
        {"?path=" + root_ + "/x/../net", root_ + "/x/../net"},
        {"?path=/mnt/share/music", "/mnt/share/music"},
    };
    for (const Case& c : cases) {
        ScopedLogTap log({"vantorel.http"});
        const Reply reply = browse(c.query);
        EXPECT_EQ(reply.status, 403) << c.query;
        if (c.relative) {
            EXPECT_EQ(reply.body,
                      R"({"code":"relative","error":"Only folders given from the root ('/') can be browsed","ok":false})")
                << c.query;
            EXPECT_TRUE(log->contains("Refusing to browse relative path '" + c.logged + "'", Poco::Message::PRIO_WARNING))
                << c.query;
        } else {
            EXPECT_EQ(reply.body, R"({"code":"not_local","error":"Only local drives can be browsed","ok":false})")
                << c.query;
            EXPECT_TRUE(log->contains("Refusing to browse non-local path '" + c.logged + "'", Poco::Message::PRIO_WARNING))
                << c.query;
        }
    }
}

// Parsing stops at the bad escape "%zz" and keeps the path read before it, so "current" is
// "<root>/x/". The warning quotes the target up to the bad parameter. A bad escape in the only
// value leaves no path. "%2B" decodes to '+', '+' to a space, and '#' ends the query.
TEST_F(BrowseDirTest, AMalformedQueryIsLoggedAndTheRestStillApplies) {
    ScopedLogTap log({"vantorel.http"});
    const Reply reply = browse("?path=" + root_ + "/x&path=%zz&path=" + root_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(parseObject(reply.body)->getValue<std::string>("current"), root_ + "/x/");
    EXPECT_TRUE(log->contains("Bad query string on /api/browse/dir?path=" + root_ + "/x&path=%zz", Poco::Message::PRIO_WARNING));
    EXPECT_EQ(browsePathOf("/api/browse/dir?path=%41%zz"), "");
    EXPECT_EQ(browsePathOf("/api/browse/dir?path=a%2Bb+c#path=x"), "a+b c");
}

// The tests run as root, whom permission bits do not stop: the listing is made by a child process
// that has become "nobody".
TEST_F(BrowseDirTest, AnUnreadableFolderReportsTheSystemsMessageBesideWhereItIs) {
    // Permission bits do not stop root, so a forked child drops to nobody's groups, group and user
    // and lists the locked folder itself. setgroups and setgid need privilege, so they come before
    // setuid. The child ends with _exit, which skips the exit handlers the test process
    // registered. Its exit code is 2 if a switch failed, 3 on a short write, and 0 otherwise.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user \"nobody\" on this machine";
    ASSERT_EQ(::getuid(), 0u) << "switching to \"nobody\" needs root";
    // The tree's root is opened to others while "locked" stays owner-only, so nobody reaches the
    // folder but cannot read it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0700), 0);
    // Every folder above the temporary tree must let "nobody" through for the path to resolve.
    for (std::string above = parentOf(root_); above.size() > 1; above = parentOf(above.substr(0, above.size() - 1))) {
        struct stat info {};
        ASSERT_EQ(::stat(above.c_str(), &info), 0) << above;
        ASSERT_TRUE(info.st_mode & S_IXOTH) << above << " cannot be passed by nobody";
    }
    // The parent closes its write end, so the read sees end of file once the child has exited.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const std::string body = browseDirectory(root_ + "/locked").body;
        const bool written = ::write(pipeEnds[1], body.data(), body.size()) == static_cast<ssize_t>(body.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipeEnds[1]);
    std::string body;
    // Each poll waits at most for the time left. A poll that times out or fails loops back to the
    // deadline check, which fails the test after 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ASSERT_GT(left.count(), 0) << "the child never finished its listing";
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char piece[4096];
        const ssize_t got = ::read(pipeEnds[0], piece, sizeof piece);
        if (got <= 0) break;
        body.append(piece, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    // Reaps the child; its exit code 0 shows it switched user and wrote the whole body.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // For an unreadable folder the body has no "dirs"; it holds the system's message and a code,
    // beside "current" and "parent".
    EXPECT_EQ(body, R"({"current":")" + root_ + R"(/locked/","error":"Permission denied","error_code":"permission","parent":")" +
                        root_ + R"(/"})");
    // Root itself lists it.
    EXPECT_EQ(browse("?path=" + root_ + "/locked").body,
              R"({"current":")" + root_ + R"(/locked/","dirs":["secret"],"parent":")" + root_ + R"(/"})");
}

} // namespace

} // namespace handlers_devices_test
} // namespace
