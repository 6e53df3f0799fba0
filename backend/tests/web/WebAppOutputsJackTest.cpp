// The browser application's outputs (streams, title, recorder, plug-in slots) in headless Chromium
// against the built service, whose engine runs on JACK's dummy driver with every stage off and hears a
// looping -12 dBFS 997 Hz tone; icecast2 listens on loopback and Debian's dpf-plugins-vst provides the
// 3 Band EQ; a test plug-in that faults once shows as a faulted slot, and loads the service refuses (a file
// that is no plug-in, the private copies all taken) show why; the recorder's day folder is deleted while it
// records, which the service notices. Two tabs drive and watch everything; at the end the service is
// stopped for a while (SIGSTOP), which the page notices; after a restart of the service slot 2 is checked
// once more. The browser side is backend/tests/browser/web-outputs.mjs; its screenshots
// stay in the build folder under artifacts/web-outputs/.
#include "support/BrowserScript.h"
#include "support/FreePort.h"
#include "support/IcecastServer.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

namespace {
namespace web_app_outputs_jack_test {
using namespace vantorel::test;

namespace {

const std::string kEq = "/usr/lib/vst/3BandEQ-vst.so";

PeerResult runPhase(const std::vector<std::string>& arguments) { return runBrowserScript("web-outputs.mjs", arguments); }

} // namespace

TEST(WebAppOutputsJack, StreamsTitleRecorderAndPluginSlotsInTwoTabs) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffprobe");
    VANTOREL_REQUIRE_BROWSER();
    ASSERT_TRUE(Poco::File(kEq).exists()) << "dpf-plugins-vst is missing (scripts/bootstrap installs it)";

    JackDummyServer jack(48000, 256);
    IcecastServer icecast;
    ServiceHome home;
    TemporaryFolder recordings;
    const unsigned short udpPort = freePort();
    JackTestClient player("outputs-tone", 2, 0);
    // One second of 997 Hz at -12 dBFS peak on both channels, over and over.
    std::vector<float> second = sine(997.0, std::pow(10.0, -12.0 / 20.0), 48000.0, 48000);
    const std::string base = home.localUrl();
    const std::string shots = artifactsFolder("web-outputs");

    {
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
        ASSERT_TRUE(player.connectTo("quillbrook.vantorel", true, false)) << joinLines(service.lines());
        player.play(second, true);
        // The browser side stops the service for a while (SIGSTOP) and lets it go on (SIGCONT) at its end.
        const PeerResult run = runPhase({"main", base, shots, std::to_string(icecast.port()),
                                         IcecastServer::kSourcePassword, recordings.path(), std::to_string(udpPort),
                                         TestPlugin::faultingOnceLocked(), TestPlugin::faultingInEntry(),
                                         std::to_string(service.pid())});
        // Should the browser side have ended while the service was stopped.
        service.signal(SIGCONT);
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines())
                                   << "\n--- icecast2 ---\n" << icecast.errorLog();
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
        // The browser side deleted the day folder of the file being recorded: the recorder said so.
        const auto lines = service.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("can no longer be reached (cannot open the folder: No such file or directory) -- "
                             "recording continues in a new segment") != std::string::npos;
        })) << joinLines(lines);
    }
    expectScreenshots(shots, "outputs-", {"streams", "title", "recorder", "plugins"});
    {
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
        const PeerResult run = runPhase({"restored", base});
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }
}

} // namespace web_app_outputs_jack_test
} // namespace
