// The stage panels of the browser application in headless Chromium, two tabs of the machine itself,
// against the built service whose engine runs on JACK's dummy driver and hears a tone. Changes made in
// one tab show in the other and reach the active bank in the service's settings.json; band solo, the
// drag throttle, accessibility and screenshots of every stage panel are checked by the browser side,
// backend/tests/browser/web-stages.mjs. Screenshots stay in the build folder under artifacts/web-stages/.
#include "support/BrowserScript.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>

namespace {
namespace web_app_stages_jack_test {
using namespace vantorel::test;

TEST(WebAppStagesJack, TwoTabsShareStageChangesSoloAndTheActiveBank) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_BROWSER();

    JackDummyServer jack(48000, 256);
    ServiceHome home;
    JackTestClient player("stages-tone", 2, 0);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo("quillbrook.vantorel", true, false)) << joinLines(service.lines());
    // Programme for the meters in the panels and their screenshots: 997 Hz at -18 dBFS for 60 s.
    player.play(sine(997.0, std::pow(10.0, -18.0 / 20.0), 48000.0, 48000 * 60));

    const std::string shots = artifactsFolder("web-stages");
    const PeerResult run = runBrowserScript("web-stages.mjs", {home.localUrl(), shots, home.settingsFile()});
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* stage : {"subsonic", "dehiss", "agc_r128", "mbagc", "autoeq", "mbc", "msc", "glue", "eq", "brickwall"}) {
        const std::string shot = shots + "/stage-" + stage + ".png";
        EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    }
    EXPECT_TRUE(service.waitForLine("solo cleared: owning client disconnected")) << joinLines(service.lines());

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace web_app_stages_jack_test
} // namespace
