// The built service with audio on JACK's dummy driver while the server's period is changed under it
// (jack_bufsize, 256 -> 1024 -> 256): a -20 dBFS tone played throughout is on air again within 2 s of each
// change (the stream goes on in its own blocks, without being opened again and without the stall watchdog),
// and one line names the old and the new period.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"
#include "support/WsMessages.h"
#include "support/WsTestHarness.h"

#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace period_change_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr double kRate = 48000.0;
const std::string kPlayer = "period-player";
constexpr std::size_t kWindow = 2400;   // 50 ms

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// Whether the 50 ms window from `first` carries the tone (it reads about -23 dBFS RMS; a gap reads nothing).
bool toneIn(const std::vector<float>& recorded, std::size_t first) {
    double sum = 0.0;
    for (std::size_t i = first * 2; i < (first + kWindow) * 2; ++i) sum += double(recorded[i]) * recorded[i];
    return toDb(std::sqrt(sum / double(kWindow * 2))) > -40.0;
}

// Where the tone is back for good after a gap that begins at or after `from`: the first window of five
// in a row that carry it; `from` itself when it never went away. npos when it is not back by the end.
std::size_t backAfterGap(const std::vector<float>& recorded, std::size_t from) {
    const std::size_t frames = recorded.size() / 2;
    std::size_t at = from;
    while (at + kWindow <= frames && toneIn(recorded, at)) at += kWindow;
    if (at + kWindow > frames) return from;
    for (; at + 5 * kWindow <= frames; at += kWindow) {
        bool held = true;
        for (std::size_t k = 0; k < 5 && held; ++k) held = toneIn(recorded, at + k * kWindow);
        if (held) return at;
    }
    return std::string::npos;
}

// Sets the server's period with the JACK tool, which returns once the server took it.
int setPeriod(unsigned frames) {
    Poco::Pipe out;
    Poco::ProcessHandle tool = Poco::Process::launch("jack_bufsize", {std::to_string(frames)}, nullptr, &out, &out);
    return tool.wait();
}

} // namespace

TEST(PeriodChangeServiceJack, ANewJackPeriodIsFollowedWithinTwoSeconds) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("jack_bufsize");
    JackDummyServer jack(static_cast<unsigned>(kRate), 256);
    JackTestClient player(kPlayer, 2, framesOf(30.0));
    ServiceHome home(ServiceHome::Audio::Jack, "127.0.0.1",
                     "vantorel.deviceIn = " + kPlayer + "\nvantorel.deviceOut = " + kPlayer + "\n");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto browser = connectWs(home.port(), "/ws");
    // The tone passes at its level: the preset that only protects.
    sendText(*browser, R"({"type":"vantorel.preset.apply","id":"transparent"})");
    ASSERT_TRUE(readMessageUntil(*browser, "vantorel.preset.list", std::chrono::seconds(30)));

    player.play(sine(997.0, 0.1, kRate, framesOf(1.0), 2), true);
    // On air: the engine's stream is connected to the player and the tone comes back.
    ASSERT_TRUE(player.waitRecorded(framesOf(1.0)));
    ASSERT_NE(backAfterGap(player.recorded(), 0), std::string::npos) << joinLines(service.lines());

    unsigned previous = 256;
    for (const unsigned period : {1024u, 256u}) {
        SCOPED_TRACE(std::to_string(previous) + " -> " + std::to_string(period));
        const std::size_t before = player.recorded().size() / 2;
        ASSERT_EQ(setPeriod(period), 0);
        ASSERT_TRUE(player.waitRecorded(before + framesOf(2.5))) << "the recording stopped";
        std::size_t back = backAfterGap(player.recorded(), before);
        // Late: how late, for the failure's message.
        if (back == std::string::npos && player.waitRecorded(before + framesOf(10.0)))
            back = backAfterGap(player.recorded(), before);
        ASSERT_NE(back, std::string::npos) << "the tone is not back 10 s after the change\n" << joinLines(service.lines());
        EXPECT_LE(back - before, framesOf(2.0)) << "back after " << double(back - before) / kRate << " s";
        EXPECT_TRUE(service.waitForLine("VantorelEngine: the audio server's period changed from " +
                                        std::to_string(previous) + " to " + std::to_string(period) +
                                        " frames -- the stream goes on in blocks of 256 frames"))
            << joinLines(service.lines());
        previous = period;
    }
    // Neither the stall watchdog nor anything else had to open the stream again.
    std::size_t stallLines = 0, starts = 0;
    for (const std::string& line : service.lines()) {
        stallLines += line.find("stall restart") != std::string::npos;
        starts += line.rfind("VantorelEngine started: ", 0) == 0;
    }
    EXPECT_EQ(stallLines, 0u) << joinLines(service.lines());
    EXPECT_EQ(starts, 1u) << joinLines(service.lines());

    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace period_change_service_jack_test
} // namespace
