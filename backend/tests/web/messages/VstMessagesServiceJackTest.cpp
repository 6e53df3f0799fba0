// The built service with audio on JACK's dummy driver and a distribution plug-in, driven only by two
// browsers: a plug-in loaded into a slot is announced to both with its parameters, its wet/dry share and
// a parameter value reach "settings.json" and come back after a restart, and an unloaded slot stays
// empty across the next restart.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_messages_service_jack_test {
using namespace vantorel::test;

namespace {

// Deadline for the waits in nextMessage and readUntil; both loops check it only between received
// frames.
constexpr auto kBound = std::chrono::seconds(20);
// How long waitForSlot2 keeps re-reading the settings file; at one read every 20 ms that is about
// 75 reads.
constexpr auto kStoredWithin = std::chrono::milliseconds(1500);
// The plug-in every phase loads; the test asserts the file exists before starting JACK or the
// service.
const std::string kEq = "/usr/lib/vst/3BandEQ-vst.so";

// The next message that is not a meter tick (null after the bound).
Poco::JSON::Object::Ptr nextMessage(Poco::Net::WebSocket& browser) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        // Frames other than text are skipped without parsing.
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        // Meter ticks keep arriving, so they are dropped here and callers see only replies and
        // broadcasts; a message without a "type" field reads as the empty type and is returned.
        if (message->optValue<std::string>("type", "") != "vantorel.meters.tick") return message;
    }
    return nullptr;
}

std::string typeOf(const Poco::JSON::Object::Ptr& message) {
    // A null message becomes a readable placeholder, so a wait that ran out shows up in the
    // assertion text instead of a null dereference.
    return message ? message->optValue<std::string>("type", "") : "(nothing within the bound)";
}

// The next message of `type` (null after the bound).
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each message that is not of the wanted type is discarded, so everything queued before it
        // is lost; a null from nextMessage just lets this loop try again until its own deadline.
        const Poco::JSON::Object::Ptr message = nextMessage(browser);
        if (message && typeOf(message) == type) return message;
    }
    return nullptr;
}

// Nothing but meter ticks is queued before the browser's own ping is answered.
void expectNothingQueued(Poco::Net::WebSocket& browser) {
    // Relies on the pong being queued after anything the service sent earlier: any other first
    // message means something was pending.
    sendText(browser, R"({"type":"ping"})");
    EXPECT_EQ(typeOf(nextMessage(browser)), "pong");
}

Poco::JSON::Object::Ptr storedSlot2(const std::string& path) {
    // A missing file leaves the stream empty, so parsing throws and the catch below returns null.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        // A missing "vst" entry gives a null pointer whose use throws, and that is caught below as
        // well.
        return parseObject(text.str())->getObject("vst")->getObject("slot2");
    } catch (...) {
        return nullptr;  // not written yet, or caught between the writer's steps
    }
}

bool waitForSlot2(const std::string& path, const std::function<bool(const Poco::JSON::Object::Ptr&)>& holds,
                  std::string& last) {
    const auto deadline = std::chrono::steady_clock::now() + kStoredWithin;
    // A do/while loop, so the file is read at least once even if the deadline has already passed.
    do {
        const Poco::JSON::Object::Ptr slot = storedSlot2(path);
        // Keeps the latest content so that a failed wait prints what was actually stored.
        last = slot ? compactJson(slot) : "(no slot2 entry)";
        if (slot && holds(slot)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// One service process and two browser connections, a and b; the three phases build one each on the
// same home folder, so "settings.json" outlives each process.
class Service {
public:
    Service(const std::string& programData, unsigned short port)
        : process(VANTOREL_EXECUTABLE, {}, programData) {
        // If the ready line never comes, a and b stay null and ready stays false; callers must
        // check ready before touching them.
        ready = process.waitForLine("ready: http://");
        if (!ready) return;
        a = connectWs(port, "/ws");
        b = connectWs(port, "/ws");
        // Both registered before anything is sent.
        for (auto* browser : {a.get(), b.get()}) {
            sendText(*browser, R"({"type":"ping"})");
            // Once ready is false the && skips the remaining readUntil, though the ping is still
            // sent.
            ready = ready && readUntil(*browser, "pong");
        }
    }
    ~Service() {
        // The sockets are null when the constructor returned early, hence the check; they are
        // closed before the process is signalled.
        for (auto* browser : {a.get(), b.get()})
            if (browser) browser->shutdown();
        process.signal(SIGTERM);
        // A non-fatal check, because this runs in a destructor; the process output is attached on
        // failure.
        EXPECT_EQ(process.exitCode(), 0) << joinLines(process.lines());
    }

    // The start-up scan sends its list to every client connected at its end: once it has, whatever
    // either browser had queued is read away, so that list is not taken for a later one.
    bool settle() {
        // The wait is on the process's own output line, so settle must come after construction.
        if (!process.waitForLine("VST plugin scan completed")) return false;
        for (auto* browser : {a.get(), b.get()}) {
            sendText(*browser, R"({"type":"ping"})");
            // readUntil discards everything before the pong, which removes the start-up scan's
            // list from both queues.
            if (!readUntil(*browser, "pong")) return false;
        }
        return true;
    }

    // Slot 2 as the sender's own list request shows it.
    Poco::JSON::Object::Ptr listedSlot2() {
        // Only a is asked and read; b's queue is left as it is.
        sendText(*a, R"({"type":"vantorel.vst.list.request"})");
        const auto list = readUntil(*a, "vantorel.vst.list");
        // The slots array starts at zero, so slot 2 is at index 1.
        return list ? list->getArray("slots")->getObject(1) : nullptr;
    }

    ServiceProcess process;
    bool ready = false;
    std::unique_ptr<Poco::Net::WebSocket> a;
    std::unique_ptr<Poco::Net::WebSocket> b;
};

} // namespace

// Three service lifetimes in turn: set up slot 2, restart and find it, unload it, restart and find
// it empty.
TEST(VstMessagesServiceJack, APluginSetUpFromTheBrowserIsAnnouncedStoredAndBackAfterARestart) {
    VANTOREL_REQUIRE_PEER("jackd");
    ASSERT_TRUE(Poco::File(kEq).exists()) << "dpf-plugins-vst is missing (scripts/bootstrap installs it)";
    // Declared before the services, so JACK outlives all three, including the last one, which is
    // destroyed first.
    JackDummyServer jack(48000, 256);
    ServiceHome home;
    const unsigned short port = home.port();
    const std::string settingsPath = home.settingsFile();

    {
        Service service(home.programData(), port);
        ASSERT_TRUE(service.ready) << joinLines(service.process.lines());
        // Settled first, so the start-up scan's list is not read as the list that follows the
        // load.
        ASSERT_TRUE(service.settle()) << joinLines(service.process.lines());

        // The path is spliced into the JSON text as is; it contains no character that would need
        // escaping.
        sendText(*service.a, R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + kEq + "\"}");
        for (auto* browser : {service.a.get(), service.b.get()}) {
            // Each browser must get the update and then the list, with nothing between them;
            // nextMessage is used instead of readUntil so that a message in between fails.
            const auto update = nextMessage(*browser);
            ASSERT_EQ(typeOf(update), "vantorel.vst.slot.update") << joinLines(service.process.lines());
            const auto slot = update->getObject("slot");
            EXPECT_EQ(slot->getValue<int>("slot"), 2);
            EXPECT_EQ(slot->getValue<std::string>("name"), "3 Band EQ");
            EXPECT_EQ(slot->getValue<std::string>("path"), kEq);
            ASSERT_EQ(slot->getArray("params")->size(), 6u);
            // Parameter index 3 is the one that param.set addresses below with paramId 3.
            EXPECT_EQ(slot->getArray("params")->getObject(3)->getValue<std::string>("name"), "Master");
            const auto list = nextMessage(*browser);
            ASSERT_EQ(typeOf(list), "vantorel.vst.list");
            EXPECT_EQ(list->getArray("slots")->getObject(1)->getValue<std::string>("name"), "3 Band EQ");
        }

        sendText(*service.a, R"({"type":"vantorel.vst.slot.wetDry","slot":2,"value":0.5})");
        for (auto* browser : {service.a.get(), service.b.get()}) {
            const auto update = nextMessage(*browser);
            ASSERT_EQ(typeOf(update), "vantorel.vst.slot.update");
            EXPECT_DOUBLE_EQ(update->getObject("slot")->getValue<double>("wet_dry"), 0.5);
        }
        // A parameter change is broadcast to neither browser, which the two pings below confirm.
        sendText(*service.a, R"({"type":"vantorel.vst.slot.param.set","slot":2,"paramId":3,"value":0.25})");
        expectNothingQueued(*service.a);
        expectNothingQueued(*service.b);

        std::string last;
        EXPECT_TRUE(waitForSlot2(settingsPath,
                                 [](const Poco::JSON::Object::Ptr& slot) {
                                     // Compared exactly; 0.5 and 0.25 are exact binary fractions,
                                     // so the stored text can match them.
                                     return slot->getValue<std::string>("path") == kEq &&
                                            slot->getValue<double>("wet_dry") == 0.5 &&
                                            slot->getArray("params")->getObject(3)->getValue<double>("value") == 0.25;
                                 },
                                 last))
            << last;
    }

    {
        Service service(home.programData(), port);
        ASSERT_TRUE(service.ready) << joinLines(service.process.lines());
        // Read before settle: the list comes from the first "vantorel.vst.list" that a receives.
        const auto slot = service.listedSlot2();
        ASSERT_TRUE(slot) << joinLines(service.process.lines());
        EXPECT_EQ(slot->getValue<std::string>("path"), kEq);
        EXPECT_EQ(slot->getValue<std::string>("name"), "3 Band EQ");
        EXPECT_DOUBLE_EQ(slot->getValue<double>("wet_dry"), 0.5);
        ASSERT_EQ(slot->getArray("params")->size(), 6u);
        // A tolerance here, where the stored check above compares exactly.
        EXPECT_NEAR(slot->getArray("params")->getObject(3)->getValue<double>("value"), 0.25, 1e-6);

        // Settled before the unload, so the update and list that follow are the first messages
        // either browser reads.
        ASSERT_TRUE(service.settle()) << joinLines(service.process.lines());

        sendText(*service.a, R"({"type":"vantorel.vst.slot.unload","slot":2})");
        for (auto* browser : {service.a.get(), service.b.get()}) {
            const auto update = nextMessage(*browser);
            ASSERT_EQ(typeOf(update), "vantorel.vst.slot.update");
            // An unloaded slot is reported with an empty path.
            EXPECT_EQ(update->getObject("slot")->getValue<std::string>("path"), "");
            const auto list = nextMessage(*browser);
            ASSERT_EQ(typeOf(list), "vantorel.vst.list");
            EXPECT_EQ(list->getArray("slots")->getObject(1)->getValue<std::string>("path"), "");
        }
        std::string last;
        EXPECT_TRUE(waitForSlot2(
            settingsPath, [](const Poco::JSON::Object::Ptr& slot) { return slot->getValue<std::string>("path").empty(); },
            last))
            << last;
    }

    // Third run in the test's own scope, destroyed before home and jack, which were declared
    // earlier.
    Service service(home.programData(), port);
    ASSERT_TRUE(service.ready) << joinLines(service.process.lines());
    const auto slot = service.listedSlot2();
    ASSERT_TRUE(slot) << joinLines(service.process.lines());
    EXPECT_EQ(slot->getValue<std::string>("path"), "");
    EXPECT_EQ(slot->getValue<std::string>("name"), "");
    // An empty slot lists no parameters.
    EXPECT_EQ(slot->getArray("params")->size(), 0u);
}

} // namespace vst_messages_service_jack_test
} // namespace
