// The built service (audio off) with two browsers: each stream and title message gives the sender and the
// other browser what it should, lands in "settings.json" within about a second, and a restarted service
// brings the outputs and the title sources back.
#include "streaming/MetadataConfig.h"
#include "streaming/StreamConfig.h"

#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {
namespace stream_messages_service_live_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The bound for each read or wait on a browser, so a missing message fails the test instead of
// hanging it.
constexpr auto kBound = std::chrono::seconds(20);
// The settings writer saves 300 ms after the last change.
constexpr auto kStoredWithin = std::chrono::milliseconds(1500);

// The browser's messages, up to and including the first of `type` (bounded). Meter ticks are left aside, and
// so is the plug-in list, which the service broadcasts whenever its start-up plug-in scan ends: that may be
// after these browsers connected, and none of the stream or title messages sends it.
std::vector<Poco::JSON::Object::Ptr> readThrough(Poco::Net::WebSocket& browser, const std::string& type) {
    std::vector<Poco::JSON::Object::Ptr> seen;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        const std::string got = message->optValue<std::string>("type", "");
        if (got == "vantorel.meters.tick" || got == "vantorel.vst.list") continue;
        seen.push_back(message);
        // The matching message is always the last element, which callers rely on when they take
        // back().
        if (got == type) return seen;
    }
    // On timeout the test fails but still returns what it saw, so callers check for an empty
    // result before using it.
    ADD_FAILURE() << "no \"" << type << "\" within the bound";
    return seen;
}

// What the browser received before its own ping was answered: everything queued for it until now.
std::vector<Poco::JSON::Object::Ptr> drain(Poco::Net::WebSocket& browser) {
    // Frames arrive in order, so everything received before the pong was queued before the ping
    // was handled.
    sendText(browser, R"({"type":"ping"})");
    std::vector<Poco::JSON::Object::Ptr> seen = readThrough(browser, "pong");
    // The pong itself is dropped, leaving only what the earlier message produced.
    if (!seen.empty()) seen.pop_back();
    return seen;
}

std::vector<std::string> typesOf(const std::vector<Poco::JSON::Object::Ptr>& messages) {
    std::vector<std::string> types;
    // A message without a type shows as an empty string, so it still fails an equality check.
    for (const auto& message : messages) types.push_back(message->optValue<std::string>("type", ""));
    return types;
}

Poco::JSON::Object::Ptr readSettings(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return parseObject(text.str());
    } catch (...) {
        return nullptr;  // not written yet, or caught between the writer's steps
    }
}

// The settings file satisfies `holds` within the bound; `last` is what it held last.
bool waitForSettings(const std::string& path, std::chrono::milliseconds bound,
                     const std::function<bool(const Poco::JSON::Object::Ptr&)>& holds, std::string& last) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        const Poco::JSON::Object::Ptr root = readSettings(path);
        // The last text read is kept for the failure message when the wait runs out.
        last = root ? compactJson(root) : "(unreadable)";
        if (root && holds(root)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A missing array or id gives a default StreamConfig, whose fields then fail the case's checks.
StreamConfig storedStream(const Poco::JSON::Object::Ptr& root, int id) {
    const Poco::JSON::Array::Ptr streams = root->getArray("streams");
    if (!streams) return {};
    for (std::size_t i = 0; i < streams->size(); ++i) {
        const StreamConfig config = streamConfigFromJson(streams->getObject(i));
        if (config.id == id) return config;
    }
    return {};
}

// The greeting a new browser gets is drained so each case starts from empty queues.
std::unique_ptr<Poco::Net::WebSocket> greetedBrowser(unsigned short port) {
    auto browser = connectWs(port, "/ws");
    drain(*browser);
    return browser;
}

// Starts the service on the given data folder and owns both browsers; its destructor closes the
// browsers, sends SIGTERM and expects exit code 0, so the first scope ends in a clean shutdown
// before the restart on the same port and files.
class Service {
public:
    Service(const std::string& programData, unsigned short port)
        : process(VANTOREL_EXECUTABLE, {}, programData), port_(port) {
        // Readiness is stored rather than asserted because gtest's fatal assertions need a
        // function returning void, which a constructor is not.
        ready = process.waitForLine("ready: http://");
    }
    ~Service() {
        for (auto* browser : {a.get(), b.get()})
            if (browser) browser->shutdown();
        process.signal(SIGTERM);
        EXPECT_EQ(process.exitCode(), 0) << joinLines(process.lines());
    }
    // Called only after ready is checked, so the browsers connect to a service that already
    // listens.
    void connect() {
        a = greetedBrowser(port_);
        b = greetedBrowser(port_);
    }

    ServiceProcess process;
    bool ready = false;
    std::unique_ptr<Poco::Net::WebSocket> a;
    std::unique_ptr<Poco::Net::WebSocket> b;

private:
    unsigned short port_;
};

} // namespace

TEST(StreamMessagesServiceLive, EachMessageRepliesBroadcastsAndStoresAndARestartBringsItBack) {
    TemporaryFolder programData;
    // The service keeps its files under this folder below programData; the test writes the config
    // there before start.
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    // A second free port that nothing listens on, so output 2 points at a server that never
    // answers.
    const unsigned short closedPort = freePort();
    Poco::File(root + "/config").createDirectories();
    const std::string settingsPath = root + "/config/settings.json";
    std::ofstream(root + "/config/vantorel.cfg") << "port = " << port << "\nbindAddress = 127.0.0.1\n"
                                                 << "vantorel.enabled = false\n";
    // The file the file title source watches; the restart part of the test writes a title into it.
    const std::string watched = programData.path() + "/now-playing.txt";
    const std::string closed = std::to_string(closedPort);

    using Check = std::function<bool(const Poco::JSON::Object::Ptr&)>;
    struct Case {
        const char* label;
        std::string message;
        std::vector<std::string> toSender;  // besides what every client gets
        std::vector<std::string> toAll;
        Check stored;                       // what settings.json holds afterwards; null: nothing to wait for
    };
    // A file source polling the watched file every 100 ms; its compact JSON text is compared with
    // what is stored and what is reported.
    MetadataConfig sources;
    sources.file_enabled = true;
    sources.file_path = watched;
    sources.file_poll_ms = 100;
    const std::string sourcesText = compactJson(metadataConfigToJson(sources));

    // Each case sends one message from A; A gets toSender followed by toAll, B gets toAll only,
    // and a non-null check waits for settings.json.
    const std::vector<Case> cases = {
        {"list", R"({"type":"vantorel.streams.list.request"})", {"vantorel.streams.list"}, {}, nullptr},
        {"set output 2",
         R"({"type":"vantorel.stream.set","config":{"id":2,"name":"Morning","host":"127.0.0.1","port":)" + closed +
             R"(,"mount":"/morning","codec":"ogg_vorbis","password":"s3cret"}})",
         {}, {"vantorel.devices.list"},
         [](const auto& r) {
             const StreamConfig c = storedStream(r, 2);
             return c.name == "Morning" && c.mount == "/morning" && c.password == "s3cret" &&
                    c.codec == StreamCodec::OggVorbis;
         }},
        {"switch output 2 on", R"({"type":"vantorel.stream.toggle","id":2,"enabled":true})", {},
         {"vantorel.devices.list"}, [](const auto& r) { return storedStream(r, 2).enabled; }},
        {"set output 2 with the mask", R"({"type":"vantorel.stream.set","config":{"id":2,"enabled":true,)"
                                       R"("name":"Morning show","host":"127.0.0.1","port":)" + closed +
                                           R"(,"mount":"/morning","codec":"ogg_vorbis","password":"********"}})",
         {}, {"vantorel.devices.list"},
         [](const auto& r) {
             // The masked password "********" keeps the stored one: the name changes while
             // "s3cret" stays.
             const StreamConfig c = storedStream(r, 2);
             return c.name == "Morning show" && c.password == "s3cret" && c.enabled;
         }},
        {"set output 5, then reset it", R"({"type":"vantorel.stream.set","config":{"id":5,"name":"Five"}})", {},
         {"vantorel.devices.list"}, [](const auto& r) { return storedStream(r, 5).name == "Five"; }},
        {"reset output 5", R"({"type":"vantorel.stream.reset","id":5})", {}, {"vantorel.devices.list"},
         [](const auto& r) { return storedStream(r, 5).name == "Stream 5" && storedStream(r, 5).mount == "/stream5"; }},
        {"reset output 9", R"({"type":"vantorel.stream.reset","id":9})", {}, {"vantorel.devices.list"}, nullptr},
        {"title", R"({"type":"vantorel.metadata.set","artist":"Band","title":"Opening"})", {},
         {"vantorel.metadata.changed"}, nullptr},
        {"title request", R"({"type":"vantorel.metadata.get"})", {"vantorel.metadata.response"}, {}, nullptr},
        {"title sources", R"({"type":"vantorel.metadata.config.set","config":)" + sourcesText + "}", {},
         {"vantorel.devices.list"},
         [sourcesText](const auto& r) {
             return r->has("metadata_config") && compactJson(r->getObject("metadata_config")) == sourcesText;
         }},
    };

    {
        Service service(programData.path(), port);
        ASSERT_TRUE(service.ready) << joinLines(service.process.lines());
        service.connect();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            sendText(*service.a, c.message);
            // The sender's expected list is its own replies followed by the broadcasts every
            // browser gets.
            std::vector<std::string> sender = c.toSender;
            sender.insert(sender.end(), c.toAll.begin(), c.toAll.end());
            const auto atA = drain(*service.a);
            EXPECT_EQ(typesOf(atA), sender);
            EXPECT_EQ(typesOf(drain(*service.b)), c.toAll);
            // Every message A received is scanned for the stored password, whatever its type.
            for (const auto& message : atA) {
                std::ostringstream text;
                message->stringify(text);
                EXPECT_EQ(text.str().find("s3cret"), std::string::npos) << "no password reaches a browser";
            }
            if (c.stored) {
                std::string last;
                EXPECT_TRUE(waitForSettings(settingsPath, kStoredWithin, c.stored, last)) << last;
            }
        }
        // After all cases the file's permission bits must be exactly owner read/write.
        struct stat info {};
        ASSERT_EQ(::stat(settingsPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "settings.json holds stream passwords";
    }

    // The restarted service holds the outputs and watches the file again.
    Service service(programData.path(), port);
    ASSERT_TRUE(service.ready) << joinLines(service.process.lines());
    service.connect();
    sendText(*service.a, R"({"type":"vantorel.streams.list.request"})");
    const auto list = readThrough(*service.a, "vantorel.streams.list");
    ASSERT_FALSE(list.empty());
    // The test reads output 2 at index 1 of the list; it comes back masked and with the values of
    // the last set.
    const auto second = list.back()->getArray("streams")->getObject(1)->getObject("config");
    EXPECT_EQ(second->getValue<std::string>("name"), "Morning show");
    EXPECT_EQ(second->getValue<std::string>("mount"), "/morning");
    EXPECT_TRUE(second->getValue<bool>("enabled"));
    EXPECT_EQ(second->getValue<std::string>("password"), "********");

    sendText(*service.a, R"({"type":"vantorel.metadata.get"})");
    const auto response = readThrough(*service.a, "vantorel.metadata.response");
    ASSERT_FALSE(response.empty());
    // The title sources set before the restart come back unchanged in the response's config.
    EXPECT_EQ(compactJson(response.back()->getObject("config")), sourcesText);

    // Writing the watched file makes the restored file source report a new title, which B receives
    // as a broadcast.
    std::ofstream(watched) << "Band - Restored\n";
    const auto changed = readThrough(*service.b, "vantorel.metadata.changed");
    ASSERT_FALSE(changed.empty()) << joinLines(service.process.lines());
    const auto metadata = changed.back()->getObject("metadata");
    EXPECT_EQ(metadata->getValue<std::string>("title"), "Restored");
    // "Band - Restored" is split, so the title is "Restored" and the source is "file".
    EXPECT_EQ(metadata->getValue<std::string>("source"), "file");
}

} // namespace stream_messages_service_live_test
} // namespace
