// The stage panels of the browser application in headless Chromium, two tabs of the machine itself,
// against the built service whose engine runs on JACK's dummy driver and hears a tone. Changes made in
// one tab show in the other and reach the active bank in the service's settings.json; band solo, the
// drag throttle, accessibility and screenshots of every stage panel are checked by the browser side,
// backend/tests/browser/web-stages.mjs. Screenshots stay in the build folder under artifacts/web-stages/.
#include "support/FreePort.h"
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
#include <string>

using namespace vantorel::test;

namespace {

const std::string kEngineClientPrefix = "quillbrook.vantorel";
const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";

} // namespace

TEST(WebAppStagesJack, TwoTabsShareStageChangesSoloAndTheActiveBank) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("node");
    VANTOREL_REQUIRE_PEER("chromium");
    ASSERT_TRUE(std::filesystem::exists(kBrowserTests + "/node_modules/axe-core/axe.min.js"))
        << "the browser tests' node packages are missing from " << kBrowserTests << " (scripts/bootstrap installs them)";

    JackDummyServer jack(48000, 256);
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg")
        << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = true\nvantorel.api = asio\n"
        << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";
    JackTestClient player("stages-tone", 2, 0);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo(kEngineClientPrefix, true, false)) << joinLines(service.lines());
    // Programme for the meters in the panels and their screenshots: 997 Hz at -18 dBFS for 60 s.
    player.play(sine(997.0, std::pow(10.0, -18.0 / 20.0), 48000.0, 48000 * 60));

    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/web-stages";
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const PeerResult run = runPeer("node", {kBrowserTests + "/web-stages.mjs", base, shots, root + "/config/settings.json"});
    std::cout << run.output; // the browser's checks, one per line
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* stage : {"subsonic", "dehiss", "agc_r128", "mbagc", "autoeq", "mbc", "msc", "glue", "eq", "brickwall"}) {
        const std::string shot = shots + "/stage-" + stage + ".png";
        EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    }
    EXPECT_TRUE(service.waitForLine("solo cleared: owning client disconnected")) << joinLines(service.lines());

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}
