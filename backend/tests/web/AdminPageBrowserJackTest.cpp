// The admin page in headless Chromium against the built service, whose engine runs on JACK's dummy
// driver and hears a -12 dBFS tone on its input. The browser side is backend/tests/browser/admin-page.mjs
// (playwright-core driving Debian's chromium); its screenshots stay in the build folder under
// artifacts/admin-page/.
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
namespace admin_page_browser_jack_test {
using namespace vantorel::test;

TEST(AdminPageBrowserJack, DevicesMetersAndChoicesWorkInARealBrowser) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_BROWSER();

    JackDummyServer jack(48000, 256);
    ServiceHome home;
    // The tone's device; it is also a second client to choose as the output.
    JackTestClient player("admin-peer", 2, 0);

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo("quillbrook.vantorel", true, false)) << joinLines(service.lines());
    // 1 kHz at 48 kHz has a sample on every crest, so the measured peak is the amplitude: -12 dBFS.
    // Long enough to outlast the browser run.
    player.play(sine(1000.0, std::pow(10.0, -12.0 / 20.0), 48000.0, 48000 * 120));

    const std::string shots = artifactsFolder("admin-page");
    const PeerResult run = runBrowserScript("admin-page.mjs", {home.localUrl(), shots});
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* shot : {"admin-dark.png", "admin-light.png", "admin-output-chosen.png", "admin-no-devices.png",
                             "admin-stub-meters.png"}) {
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace admin_page_browser_jack_test
} // namespace
