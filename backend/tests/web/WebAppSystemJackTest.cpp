// The browser application's system panels in headless Chromium against the built service, whose engine
// runs on JACK's dummy driver with a period of 256 frames: audio devices (a 512-frame buffer is asked
// for, the server's period wins), the results of device requests, the password set, changed and cleared
// on the machine itself and a browser from "another machine" (inside the tests' network namespace) sent
// back to its sign-in form by a change, the service-wide language and colour mode, the layout and the
// update's failure text. The browser side is backend/tests/browser/web-system.mjs; its screenshots stay
// in the build folder under artifacts/web-system/.
#include "support/FreePort.h"
#include "support/JackDummyServer.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using namespace vantorel::test;

namespace {

const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(WebAppSystemJack, DevicesPasswordSettingsAndAboutInARealBrowser) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("node");
    VANTOREL_REQUIRE_PEER("chromium");
    ASSERT_TRUE(std::filesystem::exists(kBrowserTests + "/node_modules/axe-core/axe.min.js"))
        << "the browser tests' node packages are missing from " << kBrowserTests << " (scripts/bootstrap installs them)";
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);

    JackDummyServer jack(48000, 256);
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const std::string cfg = root + "/config/vantorel.cfg";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(cfg) << "port = " << port << "\nbindAddress = 0.0.0.0\nvantorel.enabled = true\nvantorel.api = asio\n"
                       << "vantorel.deviceIn = system\nvantorel.deviceOut = system\nvantorel.realtime = false\n";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());

    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/web-system";
    const std::string local = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string remote = "http://" + ns.hostAddress() + ":" + std::to_string(port) + "/";
    // One node process drives both browsers: the remote one is started inside the namespace.
    const PeerResult run = runPeer("node", {kBrowserTests + "/web-system.mjs", local, remote, shots, ns.name()});
    std::cout << run.output; // the browser's checks, one per line
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());

    // The buffer the operator chose is what the configuration file keeps (written behind, within a second).
    const std::regex buffer("(^|\n)vantorel\\.bufferFrames\\s*=\\s*512\\s*(\n|$)");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::regex_search(fileText(cfg), buffer) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(std::regex_search(fileText(cfg), buffer)) << fileText(cfg);

    for (const char* panel : {"devices", "password", "settings", "about"}) {
        for (const char* mode : {"light", "dark"}) {
            for (const char* size : {"1280x860", "390x844"}) {
                const std::string shot = shots + "/" + panel + "-" + mode + "-" + size + ".png";
                EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
            }
        }
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}
