// The seven user manuals as the built service serves them, in headless Chromium on the machine itself:
// headers, links, headings, tables, accessibility, and every panel's help link in each UI language.
// The engine stays off (the manuals need no audio). The browser side is backend/tests/browser/manuals.mjs;
// its screenshots stay in the build folder under artifacts/manuals/.
#include "support/BrowserScript.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {
namespace manuals_browser_live_test {
using namespace vantorel::test;

namespace {

const char* const kLanguages[] = {"de", "en", "es", "fr", "it", "nl", "pt"};

} // namespace

TEST(ManualsBrowserLive, EachManualIsServedWholeAndEveryHelpLinkLandsOnItsHeading) {
    VANTOREL_REQUIRE_BROWSER();
    ServiceHome home(ServiceHome::Audio::Off);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());

    const std::string shots = artifactsFolder("manuals");
    const PeerResult run = runBrowserScript("manuals.mjs", {home.localUrl(), shots});
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* lang : kLanguages) {
        const std::string shot = shots + "/manual-" + lang + "-" + (std::string(lang) == "en" ? "dark" : "light") + ".png";
        EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace manuals_browser_live_test
} // namespace
