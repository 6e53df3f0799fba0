// The processing panels of the browser application (chain order, presets, banks and bypass, change
// log) in headless Chromium against the built service. The engine stays off: these panels change the
// service's settings, which need no audio, so the suite takes no JACK server and runs beside the JACK
// suites. Two tabs of one browser on the machine itself: what one does, the other shows. The browser side is
// backend/tests/browser/web-presets.mjs; its screenshots stay in the build folder under
// artifacts/web-presets/.
#include "support/BrowserScript.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace web_app_presets_browser_live_test {
using namespace vantorel::test;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(WebAppPresetsBrowserLive, ChainPresetsBanksBypassAndAuditInTwoTabs) {
    VANTOREL_REQUIRE_BROWSER();

    ServiceHome home(ServiceHome::Audio::Off);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());

    const std::string shots = artifactsFolder("web-presets");
    const PeerResult run = runBrowserScript("web-presets.mjs", {home.localUrl(), shots});
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());

    // The preset the page saved ("Evening") is in the settings file the service leaves behind.
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    const std::string settings = readFile(home.settingsFile());
    EXPECT_NE(settings.find("\"Evening\""), std::string::npos) << settings.substr(0, 2000);

    expectScreenshots(shots, "", {"chain", "presets", "banks", "audit"});
}

} // namespace web_app_presets_browser_live_test
} // namespace
