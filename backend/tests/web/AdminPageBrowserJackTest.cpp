// The admin page in headless Chromium against the built service, whose engine runs on JACK's dummy
// driver and hears a -12 dBFS tone on its input. The browser side is backend/tests/browser/admin-page.mjs
// (playwright-core driving Debian's chromium); its screenshots stay in the build folder under
// artifacts/admin-page/.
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
#include <vector>

using namespace vantorel::test;

namespace {

const std::string kEngineClientPrefix = "quillbrook.vantorel";

} // namespace

TEST(AdminPageBrowserJack, DevicesMetersAndChoicesWorkInARealBrowser) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("node");
    VANTOREL_REQUIRE_PEER("chromium");
    const std::string browserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";
    ASSERT_TRUE(std::filesystem::exists(browserTests + "/node_modules/playwright-core/package.json"))
        << "playwright-core is missing from " << browserTests << " (scripts/bootstrap installs it)";

    JackDummyServer jack(48000, 256);
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg")
        << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = true\nvantorel.api = asio\n"
        << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";
    // The tone's device; it is also a second client to choose as the output.
    JackTestClient player("admin-peer", 2, 0);

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo(kEngineClientPrefix, true, false)) << joinLines(service.lines());
    // 1 kHz at 48 kHz has a sample on every crest, so the measured peak is the amplitude: -12 dBFS.
    // Long enough to outlast the browser run.
    player.play(sine(1000.0, std::pow(10.0, -12.0 / 20.0), 48000.0, 48000 * 120));

    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/admin-page";
    const PeerResult run = runPeer("node", {browserTests + "/admin-page.mjs",
                                            "http://127.0.0.1:" + std::to_string(port) + "/", shots});
    std::cout << run.output; // the browser's checks, one per line
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* shot : {"admin-dark.png", "admin-light.png", "admin-output-chosen.png", "admin-no-devices.png",
                             "admin-stub-meters.png"}) {
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}
