// The built service with audio enabled against a JACK server with the dummy driver: start-up starts
// the engine on the server's device and the shutdown stops it before the process ends.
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

// Builds one text with a newline after every line; the tests print it when an expectation fails,
// so the whole service output shows up with the failure.
std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Returns the index of the first line that contains text anywhere, or -1 if none does. The order
// checks compare these indices, and a missing line gives -1, which sorts before every real line.
int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST(VantorelServiceJack, AudioEnabledStartsOnJackAndStopsCleanlyAtShutdown) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the service inherits
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    // Binding port 0 on the loopback address lets the system pick a free port. The socket is
    // closed again so that the service can bind that port from its configuration.
    Poco::Net::ServerSocket probe;
    probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    const unsigned short port = probe.address().port();
    probe.close();
    Poco::File(root + "/config").createDirectories();
    // The configuration enables the engine on the device named system, with realtime off.
    std::ofstream(root + "/config/vantorel.cfg")
        << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = true\nvantorel.api = asio\n"
        << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    const std::string ready = "ready: http://127.0.0.1:" + std::to_string(port) + "/";
    // The ready line holds this run's port, so only this service can match it.
    ASSERT_TRUE(service.waitForLine(ready)) << join(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    const auto lines = service.lines();
    // The index must be checked to be zero or more on its own, because -1 from a missing line
    // would also pass the order checks below.
    const int started = lineIndex(lines, "vantorel engine started (sr=48000, exclusive=no)");
    EXPECT_GE(started, 0) << join(lines);
    EXPECT_LT(started, lineIndex(lines, ready)) << join(lines);
    EXPECT_EQ(lineIndex(lines, "engine start failed"), -1) << join(lines);
    const int stopped = lineIndex(lines, "VantorelEngine stopped.");
    EXPECT_GT(stopped, started) << join(lines);
    EXPECT_LT(stopped, lineIndex(lines, "Quillbrook Vantorel stopped cleanly")) << join(lines);
    // The JACK server must still be running after the service has stopped its engine.
    EXPECT_TRUE(jack.running());
}
