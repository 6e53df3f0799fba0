// The stage panels of the browser application in headless Chromium, two tabs of the machine itself,
// against the built service. The engine stays off: these panels change the stages' settings and draw what
// the service's ticks carry, neither of which needs audio, so the suite takes no JACK server and leaves
// the processor's CPU to the browser. Changes made in one tab show in the other and reach the active bank
// in the service's settings.json; band solo, the drag throttle, accessibility and screenshots of every
// stage panel are checked by the browser side, backend/tests/browser/web-stages.mjs. Screenshots stay in
// the build folder under artifacts/web-stages/.
#include "support/BrowserScript.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {
namespace web_app_stages_live_test {
using namespace vantorel::test;

TEST(WebAppStagesLive, TwoTabsShareStageChangesSoloAndTheActiveBank) {
    VANTOREL_REQUIRE_BROWSER();

    ServiceHome home(ServiceHome::Audio::Off);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());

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

} // namespace web_app_stages_live_test
} // namespace
