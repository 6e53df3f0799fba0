// The seven user manuals as the built service serves them, in headless Chromium on the machine itself:
// headers, links, headings, tables, accessibility, and every panel's help link in each UI language.
// The engine stays off (the manuals need no audio). The browser side is backend/tests/browser/manuals.mjs;
// its screenshots stay in the build folder under artifacts/manuals/.
#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace vantorel::test;

namespace {

const std::string kBrowserTests = std::string(VANTOREL_SOURCE_DIR) + "/backend/tests/browser";
const char* const kLanguages[] = {"de", "en", "es", "fr", "it", "nl", "pt"};

} // namespace

TEST(ManualsBrowserLive, EachManualIsServedWholeAndEveryHelpLinkLandsOnItsHeading) {
    VANTOREL_REQUIRE_PEER("node");
    VANTOREL_REQUIRE_PEER("chromium");
    ASSERT_TRUE(std::filesystem::exists(kBrowserTests + "/node_modules/axe-core/axe.min.js"))
        << "the browser tests' node packages are missing from " << kBrowserTests << " (scripts/bootstrap installs them)";
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg") << "port = " << port << "\nbindAddress = 127.0.0.1\nvantorel.enabled = false\n";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());

    const std::string shots = std::string(VANTOREL_TEST_BINARY_DIR) + "/artifacts/manuals";
    const PeerResult run = runPeer("node", {kBrowserTests + "/manuals.mjs", "http://127.0.0.1:" + std::to_string(port) + "/", shots});
    std::cout << run.output; // the browser's checks, one per line
    EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    for (const char* lang : kLanguages) {
        const std::string shot = shots + "/manual-" + lang + "-" + (std::string(lang) == "en" ? "dark" : "light") + ".png";
        EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    }

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}
