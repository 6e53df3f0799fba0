// The browser application's outputs (streams, title, recorder, plug-in slots) in headless Chromium
// against the built service, whose engine runs on JACK's dummy driver with every stage off and hears a
// looping -12 dBFS 997 Hz tone; icecast2 listens on loopback and Debian's dpf-plugins-vst provides the
// 3 Band EQ. Two tabs drive and watch everything; after a restart of the service slot 2 is checked once
// more. The browser side is backend/tests/browser/web-outputs.mjs; its screenshots stay in the build
// folder under artifacts/web-outputs/.
#include "support/FreePort.h"
#include "support/IcecastServer.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace vantorel::test;

namespace {

const std::string kEngineClientPrefix = "quillbrook.vantorel";
const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";
const std::string kEq = "/usr/lib/vst/3BandEQ-vst.so";

PeerResult runPhase(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kBrowserTests + "/web-outputs.mjs"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    PeerResult run = runPeer("node", all);
    std::cout << run.output; // the browser's checks, one per line
    return run;
}

} // namespace

TEST(WebAppOutputsJack, StreamsTitleRecorderAndPluginSlotsInTwoTabs) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("node");
    VANTOREL_REQUIRE_PEER("chromium");
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffprobe");
    ASSERT_TRUE(Poco::File(kEq).exists()) << "dpf-plugins-vst is missing (scripts/bootstrap installs it)";
    ASSERT_TRUE(std::filesystem::exists(kBrowserTests + "/node_modules/axe-core/axe.min.js"))
        << "the browser tests' node packages are missing from " << kBrowserTests << " (scripts/bootstrap installs them)";

    JackDummyServer jack(48000, 256);
    IcecastServer icecast;
    TemporaryFolder programData;
    TemporaryFolder recordings;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    const unsigned short udpPort = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg")
        << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = true\nvantorel.api = asio\n"
        << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";
    JackTestClient player("outputs-tone", 2, 0);
    // One second of 997 Hz at -12 dBFS peak on both channels, over and over.
    std::vector<float> second = sine(997.0, std::pow(10.0, -12.0 / 20.0), 48000.0, 48000);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/web-outputs";

    {
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
        ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
        ASSERT_TRUE(player.connectTo(kEngineClientPrefix, true, false)) << joinLines(service.lines());
        player.play(second, true);
        const PeerResult run = runPhase({"main", base, shots, std::to_string(icecast.port()),
                                         IcecastServer::kSourcePassword, recordings.path(), std::to_string(udpPort)});
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines())
                                   << "\n--- icecast2 ---\n" << icecast.errorLog();
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }
    for (const char* panel : {"streams", "title", "recorder", "plugins"}) {
        for (const char* scheme : {"light", "dark"}) {
            for (const char* size : {"1280x860", "390x844"}) {
                const std::string shot = shots + "/outputs-" + panel + "-" + scheme + "-" + size + ".png";
                EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
            }
        }
    }
    {
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
        ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
        const PeerResult run = runPhase({"restored", base});
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }
}
