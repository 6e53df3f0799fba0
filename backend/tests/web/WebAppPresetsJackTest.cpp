// The processing panels of the browser application (chain order, presets, banks and bypass, change
// log) in headless Chromium against the built service, whose engine runs on JACK's dummy driver. Two
// tabs of one browser on the machine itself: what one does, the other shows. The browser side is
// backend/tests/browser/web-presets.mjs; its screenshots stay in the build folder under
// artifacts/web-presets/.
#include "support/FreePort.h"
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace vantorel::test;

namespace {

const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(WebAppPresetsJack, ChainPresetsBanksBypassAndAuditInTwoTabs) {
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
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());

    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/web-presets";
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    const PeerResult run = runPeer("node", {kBrowserTests + "/web-presets.mjs", base, shots});
    std::cout << run.output; // the browser's checks, one per line
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());

    // The page's last chain change is the default order, and the settings file holds it.
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    const std::string settings = readFile(root + "/config/settings.json");
    EXPECT_NE(settings.find("\"Evening\""), std::string::npos) << settings.substr(0, 2000);

    for (const char* panel : {"chain", "presets", "banks", "audit"}) {
        for (const char* scheme : {"light", "dark"}) {
            for (const char* size : {"1280x860", "390x844"}) {
                const std::string shot = shots + "/" + panel + "-" + scheme + "-" + size + ".png";
                EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
            }
        }
    }
}
