// The built service with audio enabled on JACK: against a server with the dummy driver, start-up starts
// the engine on the server's device and the shutdown stops it before the process ends; without a
// server, the failed start is logged and the service still comes up. Both talk to JACK, so they run
// with the other suites that do, one at a time.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using vantorel::test::JackDummyServer;
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;

namespace {

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

// A data root with its vantorel.cfg (audio on JACK) on a free loopback port.
struct JackRoot {
    TemporaryFolder programData;
    std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    unsigned short port = 0;

    JackRoot() {
        Poco::Net::ServerSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        port = probe.address().port();
        probe.close();
        Poco::File(root + "/config").createDirectories();
        std::ofstream(root + "/config/vantorel.cfg")
            << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = true\nvantorel.api = asio\n"
            << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";
    }
    std::string readyLine() const { return "ready: http://127.0.0.1:" + std::to_string(port) + "/"; }
};

} // namespace

TEST(VantorelServiceJack, WithoutAServerTheFailedStartIsLoggedAndTheServiceStillComesUp) {
    JackRoot prepared;
    // A server name nobody runs: the device cannot be opened.
    Poco::Process::Env env{{"JACK_DEFAULT_SERVER", "vantorel-no-such-server-" + std::to_string(prepared.port)},
                           {"JACK_NO_START_SERVER", "1"}};
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path(), env);
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << join(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto lines = service.lines();
    const int failed = lineIndex(lines, "engine start failed (non-fatal): ");
    EXPECT_GE(failed, 0) << join(lines);
    EXPECT_LT(failed, lineIndex(lines, prepared.readyLine())) << join(lines);
    EXPECT_EQ(lineIndex(lines, "vantorel engine started"), -1);
    EXPECT_EQ(lines.back(), "Quillbrook Vantorel stopped cleanly");
}

TEST(VantorelServiceJack, AudioEnabledStartsOnJackAndStopsCleanlyAtShutdown) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the service inherits
    JackRoot prepared;
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData.path());
    const std::string ready = prepared.readyLine();
    ASSERT_TRUE(service.waitForLine(ready)) << join(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    const auto lines = service.lines();
    const int started = lineIndex(lines, "vantorel engine started (sr=48000, exclusive=no)");
    EXPECT_GE(started, 0) << join(lines);
    EXPECT_LT(started, lineIndex(lines, ready)) << join(lines);
    EXPECT_EQ(lineIndex(lines, "engine start failed"), -1) << join(lines);
    const int stopped = lineIndex(lines, "VantorelEngine stopped.");
    EXPECT_GT(stopped, started) << join(lines);
    EXPECT_LT(stopped, lineIndex(lines, "Quillbrook Vantorel stopped cleanly")) << join(lines);
    EXPECT_TRUE(jack.running());
}
