// The browser application's system panels in headless Chromium against the built service, whose engine
// runs on JACK's dummy driver with a period of 256 frames: audio devices (a 512-frame buffer is asked
// for, the server's period wins), the results of device requests, the password set, changed and cleared
// on the machine itself and a browser from "another machine" (inside the tests' network namespace) sent
// back to its sign-in form by a change, the service-wide language and colour mode, the layout and the
// update's failure text. The browser side is backend/tests/browser/web-system.mjs; its screenshots stay
// in the build folder under artifacts/web-system/.
#include "support/BrowserScript.h"
#include "support/JackDummyServer.h"
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {
namespace web_app_system_jack_test {
using namespace vantorel::test;

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(WebAppSystemJack, DevicesPasswordSettingsAndAboutInARealBrowser) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_BROWSER();
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);

    JackDummyServer jack(48000, 256);
    ServiceHome home(ServiceHome::Audio::Jack, "0.0.0.0");
    const std::string cfg = home.configFile();
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());

    const std::string shots = artifactsFolder("web-system");
    const std::string remote = "http://" + ns.hostAddress() + ":" + std::to_string(home.port()) + "/";
    // One node process drives both browsers: the remote one is started inside the namespace.
    const PeerResult run = runBrowserScript("web-system.mjs", {home.localUrl(), remote, shots, ns.name()});
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());

    // The buffer the operator chose is what the configuration file keeps (written behind, within a second).
    const std::regex buffer("(^|\n)vantorel\\.bufferFrames\\s*=\\s*512\\s*(\n|$)");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::regex_search(fileText(cfg), buffer) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(std::regex_search(fileText(cfg), buffer)) << fileText(cfg);

    expectScreenshots(shots, "", {"devices", "password", "settings", "about"});

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace web_app_system_jack_test
} // namespace
