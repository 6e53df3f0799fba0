// The browser application in headless Chromium against the built service, whose engine runs on JACK's
// dummy driver. A browser inside the tests' network namespace is "another machine": first with no
// password set, then (after the machine itself set one) with the login form. On the machine itself the
// page opens straight into the application and hears a -12 dBFS 997 Hz tone on both input channels until
// it has checked what it needs of it, then silence; then, bypassed, a +6 dBFS one that the output cuts at
// full scale.
// The browser side is backend/tests/browser/web-app.mjs; its screenshots stay in the build folder
// under artifacts/web-app/.
#include "support/BrowserScript.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/NetNamespace.h"
#include "support/RawHttp.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace {
namespace web_app_browser_jack_test {
using namespace vantorel::test;

namespace {

PeerResult runPhase(const std::vector<std::string>& arguments) { return runBrowserScript("web-app.mjs", arguments); }

} // namespace

TEST(WebAppBrowserJack, SignInConnectionAndMetersInARealBrowser) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_BROWSER();
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);

    JackDummyServer jack(48000, 256);
    // Every address: the machine's own browser comes over loopback, the other one over the pair.
    ServiceHome home(ServiceHome::Audio::Jack, "0.0.0.0");
    const unsigned short port = home.port();
    JackTestClient player("webapp-tone", 2, 0);
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo("quillbrook.vantorel", true, false)) << joinLines(service.lines());

    // The browser checks read the page's English texts; the service ships with German.
    const RawReply english = rawExchange("127.0.0.1", port,
        {"PUT", "/api/config", {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
         R"({"ui.lang":"en"})"});
    ASSERT_EQ(english.status, 200) << english.body;

    const std::string shots = artifactsFolder("web-app");
    const std::string local = home.localUrl();
    const std::string remote = "http://" + ns.hostAddress() + ":" + std::to_string(port) + "/";
    const std::string password = "correct horse 7";

    {
        SCOPED_TRACE("another machine, no password set");
        PeerResult run;
        ns.run([&] { run = runPhase({"remote-needs-password", remote, shots}); });
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    }
    {
        SCOPED_TRACE("the machine itself, with the tone");
        // 997 Hz at -12 dBFS peak on both channels: -12 LUFS momentary, over and over until the browser side
        // has read what it needs of it and says so with a file; then silence, which the page must show as
        // the peaks falling to the floor. However slow the machine, the tone lasts as long as its checks.
        TemporaryFolder signals;
        const std::string toneHeard = signals.file("tone-heard");
        player.play(sine(997.0, std::pow(10.0, -12.0 / 20.0), 48000.0, 48000), true);
        std::future<PeerResult> running = std::async(std::launch::async, [&] {
            return runPhase({"local", local, shots, password, toneHeard});
        });
        bool toneStopped = false;
        // Bounded by the browser side's own run, which runPeer ends after its limit.
        while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (!toneStopped && std::filesystem::exists(toneHeard)) {
                player.play({});
                toneStopped = true;
            }
        }
        const PeerResult run = running.get();
        EXPECT_TRUE(toneStopped) << "the browser side never said it had heard the tone";
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
        std::smatch other;
        ASSERT_TRUE(std::regex_search(run.output, other, std::regex("other-origin (http://other\\.test:[0-9]+)")))
            << run.output;
        EXPECT_TRUE(service.waitForLine("refused a cross-site GET /ws (Origin: " + other[1].str() + ")"))
            << joinLines(service.lines());
    }
    {
        SCOPED_TRACE("the machine itself, a +6 dBFS tone bypassed");
        player.play(sine(997.0, 2.0, 48000.0, 48000), true);
        const PeerResult run = runPhase({"held", local, shots});
        player.play({});
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    }
    {
        SCOPED_TRACE("another machine, password set");
        PeerResult run;
        ns.run([&] { run = runPhase({"remote-login", remote, shots, password}); });
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n--- service ---\n" << joinLines(service.lines());
    }
    expectScreenshots(shots, "", {"needs-password", "application", "login"});

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace web_app_browser_jack_test
} // namespace
