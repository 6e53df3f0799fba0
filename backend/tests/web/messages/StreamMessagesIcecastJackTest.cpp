// The built service with audio on JACK's dummy driver and a real icecast2 on loopback, driven only by
// two browsers: an MP3 output configured and switched on by messages connects, a title typed in one
// browser reaches the server's status page and the other browser, and a reset takes the output off the
// server and gives it back its slot's name and mount.
#include "support/IcecastServer.h"
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace stream_messages_icecast_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr auto kConnectWithin = std::chrono::seconds(10);

// The next message of `type` the browser receives (null after the bound).
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        if (message->optValue<std::string>("type", "") == type) return message;
    }
    return nullptr;
}

Poco::JSON::Object::Ptr firstOutput(const Poco::JSON::Object::Ptr& deviceList) {
    return deviceList->getArray("streams")->getObject(0);
}

std::string stateOf(const Poco::JSON::Object::Ptr& deviceList) {
    return firstOutput(deviceList)->getObject("status")->getValue<std::string>("state");
}

// Asks for the device list until output 1 is in `state` or the bound has passed; returns the last state.
std::string waitForState(Poco::Net::WebSocket& browser, const std::string& state, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string last;
    do {
        sendText(browser, R"({"type":"vantorel.devices.list.request"})");
        const auto list = readUntil(browser, "vantorel.devices.list");
        if (!list) return "(no list)";
        last = stateOf(list);
        if (last == state) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    do {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace

TEST(StreamMessagesIcecastJack, AnOutputSetUpFromTheBrowserCarriesAudioAndTitlesUntilItIsReset) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("icecast2");
    JackDummyServer jack(48000, 256);
    IcecastServer icecast;
    ServiceHome home;
    const unsigned short port = home.port();

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    auto sender = connectWs(port, "/ws");
    auto other = connectWs(port, "/ws");
    // Both registered before anything is broadcast.
    for (auto* browser : {sender.get(), other.get()}) {
        sendText(*browser, R"({"type":"ping"})");
        ASSERT_TRUE(readUntil(*browser, "pong"));
    }

    // icecast2 takes URL title updates on an MP3 mount (not on an Opus one).
    sendText(*sender, R"({"type":"vantorel.stream.set","config":{"id":1,"name":"On air","host":"127.0.0.1","port":)" +
                          std::to_string(icecast.port()) + R"(,"mount":"/onair","password":")" +
                          IcecastServer::kSourcePassword + R"(","codec":"mp3","bitrate":128}})");
    const auto configured = readUntil(*other, "vantorel.devices.list");
    ASSERT_TRUE(configured) << joinLines(service.lines());
    EXPECT_EQ(firstOutput(configured)->getObject("config")->getValue<std::string>("name"), "On air");
    EXPECT_EQ(firstOutput(configured)->getObject("config")->getValue<std::string>("password"), "********");
    ASSERT_TRUE(readUntil(*sender, "vantorel.devices.list"));

    sendText(*sender, R"({"type":"vantorel.stream.toggle","id":1,"enabled":true})");
    const auto switched = readUntil(*sender, "vantorel.devices.list");
    ASSERT_TRUE(switched);
    EXPECT_TRUE(firstOutput(switched)->getObject("config")->getValue<bool>("enabled"));
    // The output connects on its own worker while the list is built; on loopback it may already be on
    // the server by then, so the list right after the switch can show any state on the way but an error.
    const std::string early = stateOf(switched);
    EXPECT_TRUE(early == "idle" || early == "connecting" || early == "connected")
        << "the list right after the switch: " << early;
    EXPECT_EQ(waitForState(*sender, "connected", kConnectWithin), "connected")
        << joinLines(service.lines()) << icecast.errorLog();

    sendText(*sender, R"({"type":"vantorel.metadata.set","artist":"Quay Band","title":"Harbour Lights"})");
    const auto changed = readUntil(*other, "vantorel.metadata.changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->getObject("metadata")->getValue<std::string>("formatted"), "Quay Band - Harbour Lights");
    EXPECT_EQ(changed->getObject("metadata")->getValue<std::string>("source"), "websocket");
    EXPECT_TRUE(waitFor([&] { return icecast.mountTitle("/onair") == "Quay Band - Harbour Lights"; }))
        << "title on the server: '" << icecast.mountTitle("/onair") << "'\n" << joinLines(service.lines());

    sendText(*sender, R"({"type":"vantorel.stream.reset","id":1})");
    const auto reset = readUntil(*other, "vantorel.devices.list");
    ASSERT_TRUE(reset);
    const auto config = firstOutput(reset)->getObject("config");
    EXPECT_EQ(config->getValue<std::string>("name"), "Stream 1");
    EXPECT_EQ(config->getValue<std::string>("mount"), "/stream");
    EXPECT_FALSE(config->getValue<bool>("enabled"));
    EXPECT_EQ(waitForState(*sender, "idle", std::chrono::seconds(10)), "idle");
    EXPECT_TRUE(waitFor([&] { return icecast.statusJson().find("/onair") == std::string::npos; }))
        << "the source stays on the server:\n" << icecast.statusJson();

    sender->shutdown();
    other->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace stream_messages_icecast_jack_test
} // namespace
