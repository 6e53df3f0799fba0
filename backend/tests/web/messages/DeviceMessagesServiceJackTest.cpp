// The built service with audio on JACK's dummy driver ("asio") and two browsers: a buffer request reaches
// both browsers with what the server really runs and lands in "vantorel.cfg"; a device request moves both
// sides to another JACK client, and the file keeps that choice across a restart of the service.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace device_messages_service_jack_test {
using namespace vantorel::test;

namespace {

// One bound for every wait in this file: reading messages and polling the config file.
constexpr auto kBound = std::chrono::seconds(20);

// Reads the browser's messages until one of `type` arrives and returns it (null after the bound). The
// types on the way, meter ticks aside, are kept in `seen`.
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                  std::vector<std::string>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        // Frames that are not text are skipped without being recorded.
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        const std::string got = message->optValue<std::string>("type", "");
        // Meter ticks are skipped and also left out of `seen`, so callers can compare `seen`
        // exactly.
        if (got == "vantorel.meters.tick") continue;
        seen.push_back(got);
        if (got == type) return message;
    }
    return nullptr;
}

// Strips only spaces and tabs, e.g. " 512 \t" becomes "512"; a blank string gives an empty one.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads "key = value" lines, split at the first '=' so a value may itself contain '='. Lines
// without '=' are skipped, a repeated key keeps its last value, and a missing file gives an empty
// map.
std::map<std::string, std::string> readCfg(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        keys[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    return keys;
}

// The file holds every wanted key with its value (bounded wait); `last` is what it held last.
bool waitForKeys(const std::string& path, const std::map<std::string, std::string>& wanted,
                 std::map<std::string, std::string>& last) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        last = readCfg(path);
        bool all = true;
        for (const auto& [key, value] : wanted) {
            const auto found = last.find(key);
            if (found == last.end() || found->second != value) all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string describe(const std::map<std::string, std::string>& keys) {
    std::string text;
    for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
    return text;
}

// The ping-pong shows the service is serving this socket before the test sends anything. It is an
// EXPECT because a function returning a value cannot use ASSERT.
std::unique_ptr<Poco::Net::WebSocket> greetedBrowser(unsigned short port) {
    auto browser = connectWs(port, "/ws");
    std::vector<std::string> seen;
    sendText(*browser, R"({"type":"ping"})");
    EXPECT_TRUE(readUntil(*browser, "pong", seen));
    return browser;
}

} // namespace

TEST(DeviceMessagesServiceJack, BufferAndDeviceChoicesReachEveryBrowserAndSurviveARestart) {
    VANTOREL_REQUIRE_PEER("jackd");
    // The dummy JACK server runs 256-frame blocks, which is the block the service must report as
    // actually running.
    JackDummyServer jack(48000, 256);
    ServiceHome home;
    const unsigned short port = home.port();
    const std::string cfgPath = home.configFile();
    JackTestClient peer("device-peer", 2, 4800);

    {
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
        auto browserA = greetedBrowser(port);
        auto browserB = greetedBrowser(port);

        // Asks for 512 frames while JACK runs 256. Each browser must be told both numbers:
        // requested 512, actual 256.
        sendText(*browserA, R"({"type":"vantorel.buffer.set","frames":512})");
        for (Poco::Net::WebSocket* browser : {browserA.get(), browserB.get()}) {
            std::vector<std::string> seen;
            const auto result = readUntil(*browser, "vantorel.buffer.result", seen);
            ASSERT_TRUE(result) << joinLines(seen) << joinLines(service.lines());
            EXPECT_EQ(result->getValue<int>("requested"), 512);
            EXPECT_EQ(result->getValue<int>("actual"), 256) << "the JACK server decides the block";
            EXPECT_TRUE(result->getValue<bool>("ok"));
            seen.clear();
            const auto list = readUntil(*browser, "vantorel.devices.list", seen);
            ASSERT_TRUE(list) << joinLines(seen);
            // Only meter ticks may come between the result and the list.
            EXPECT_EQ(seen, std::vector<std::string>{"vantorel.devices.list"}) << "the list follows the result";
            // buffer_frames reports the request and stream_frames the block really running.
            EXPECT_EQ(list->getValue<int>("buffer_frames"), 512);
            EXPECT_EQ(list->getValue<int>("stream_frames"), 256);
        }
        std::map<std::string, std::string> keys;
        // The file stores the requested 512, not the 256 that runs.
        EXPECT_TRUE(waitForKeys(cfgPath, {{"vantorel.bufferFrames", "512"}}, keys)) << describe(keys);

        // Only the input side is named, yet both sides are expected to move to the new client.
        sendText(*browserA, R"({"type":"vantorel.device.set","side":"input","name":"device-peer"})");
        std::vector<std::string> seen;
        // Read on browser B, so the result reaches a browser that did not send the request.
        const auto result = readUntil(*browserB, "vantorel.device.result", seen);
        ASSERT_TRUE(result) << joinLines(seen) << joinLines(service.lines());
        EXPECT_TRUE(result->getValue<bool>("ok")) << result->optValue<std::string>("error", "");
        const auto list = readUntil(*browserB, "vantorel.devices.list", seen);
        ASSERT_TRUE(list) << joinLines(seen);
        EXPECT_EQ(list->getValue<std::string>("current_input"), "device-peer");
        EXPECT_EQ(list->getValue<std::string>("current_output"), "device-peer") << "both sides are on \"asio\"";
        EXPECT_TRUE(waitForKeys(cfgPath, {{"vantorel.deviceIn", "device-peer"}, {"vantorel.deviceOut", "device-peer"}},
                                keys))
            << describe(keys);
        // Writing the device keys must leave the file's other lines in place.
        EXPECT_EQ(keys.at("port"), std::to_string(port)) << "the other lines stay";

        // The browsers are shut down before SIGTERM, and the service must still exit with code 0.
        browserA->shutdown();
        browserB->shutdown();
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }

    // The restarted service opens the chosen client and asks for the stored block size.
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    auto browser = greetedBrowser(port);
    // Asks for the device list directly, since no buffer or device change will trigger one after
    // the restart.
    sendText(*browser, R"({"type":"vantorel.devices.list.request"})");
    std::vector<std::string> seen;
    const auto list = readUntil(*browser, "vantorel.devices.list", seen);
    ASSERT_TRUE(list) << joinLines(seen);
    EXPECT_EQ(list->getValue<std::string>("current_input"), "device-peer");
    EXPECT_EQ(list->getValue<std::string>("current_output"), "device-peer");
    EXPECT_EQ(list->getValue<int>("buffer_frames"), 512);
    EXPECT_EQ(list->getValue<int>("stream_frames"), 256) << "audio runs on the chosen client";
    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace device_messages_service_jack_test
} // namespace
