// The built service end to end: two browsers on its WebSocket, one changes a stage parameter; the
// other is told, the sender is not, and the active bank in "settings.json" takes the new value.
#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace ws_param_change_executable_test {
using namespace vantorel::test;

using vantorel::test::freePort;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the browser's messages until one of the given type arrives; every message read on the way is
// kept in `seen`. Null when the bound passes first.
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                  std::vector<std::string>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        auto message = parseObject(frame.payload);
        seen.push_back(message->optValue<std::string>("type", ""));
        if (seen.back() == type) return message;
    }
    return nullptr;
}

// The glue ratio stored in the active bank of the settings file, once it equals `want` (bounded wait).
bool waitForActiveBankGlueRatio(const std::string& path, double want, std::string& last) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (Poco::File(path).exists()) {
                last = readFile(path);
                const auto banks = parseObject(last)->getObject("banks");
                const auto bank = banks->getObject(banks->getValue<std::string>("active"));
                if (bank && bank->getObject("glue")->getValue<double>("ratio") == want) return true;
            }
        } catch (const Poco::Exception&) {
            // Not written yet, or the bank not stored yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(WsParamChangeExecutable, AChangeReachesTheOtherBrowserAndTheActiveBank) {
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg") << "port = " << port << "\nbindAddress = 127.0.0.1\n";
    const std::string settingsPath = root + "/config/settings.json";

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());

    auto browserA = connectWs(port, "/ws");
    auto browserB = connectWs(port, "/ws");
    std::vector<std::string> seenByA, seenByB;
    // Both sessions answer before the change is sent, so both are registered when it goes out.
    browserA->sendFrame(R"({"type":"ping"})", 15);
    browserB->sendFrame(R"({"type":"ping"})", 15);
    ASSERT_TRUE(readUntil(*browserA, "pong", seenByA));
    ASSERT_TRUE(readUntil(*browserB, "pong", seenByB));

    const std::string change = R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":7.5})";
    browserA->sendFrame(change.data(), static_cast<int>(change.size()));

    const auto changed = readUntil(*browserB, "vantorel.param.changed", seenByB);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->getValue<std::string>("kind"), "glue");
    EXPECT_EQ(changed->getValue<std::string>("key"), "ratio");
    EXPECT_EQ(changed->getValue<double>("value"), 7.5);

    // Messages of one browser are handled in order: everything sent to A because of the change comes
    // before the answer to its next ping.
    seenByA.clear();
    browserA->sendFrame(R"({"type":"ping"})", 15);
    ASSERT_TRUE(readUntil(*browserA, "pong", seenByA));
    for (const std::string& type : seenByA) EXPECT_NE(type, "vantorel.param.changed");

    std::string lastSettings;
    EXPECT_TRUE(waitForActiveBankGlueRatio(settingsPath, 7.5, lastSettings)) << lastSettings;

    browserA->shutdown();
    browserB->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace

} // namespace ws_param_change_executable_test
} // namespace
