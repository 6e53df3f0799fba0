// The built service with audio on JACK's dummy driver and two browsers: while a tone plays through the
// engine, browser A switches to slot B. Browser B hears of it in order, the programme goes on without a gap
// or a restart of the streams, and settings.json names the speech bank active.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace bank_switch_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr double kRate = 48000.0;
constexpr std::size_t kToneFrames = 48000 * 4;
const std::string kClientPrefix = "quillbrook.vantorel";

std::size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

std::string typeOf(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>()->optValue<std::string>("type", "");
}

// Reads the browser's messages until `type` arrives; every other type but the meter ticks is kept in `seen`.
bool readUntil(Poco::Net::WebSocket& browser, const std::string& type, std::vector<std::string>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const std::string got = typeOf(frame.payload);
        if (got == "vantorel.meters.tick") continue;
        seen.push_back(got);
        if (got == type) return true;
    }
    return false;
}

// The active bank named in the settings file, once it is `want` (bounded wait).
bool waitForActiveBank(const std::string& path, const std::string& want, std::string& last) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            last = text.str();
            const auto root = Poco::JSON::Parser().parse(last).extract<Poco::JSON::Object::Ptr>();
            if (root->getObject("banks")->getValue<std::string>("active") == want) return true;
        } catch (const Poco::Exception&) {
            // Not written yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The longest run of frames in which both channels are silent, from the first frame that is not.
std::size_t longestSilence(const std::vector<float>& recorded, std::size_t frames) {
    std::size_t start = 0;
    while (start < frames && std::fabs(recorded[start * 2]) < 1e-3f) ++start;
    std::size_t longest = 0, run = 0;
    for (std::size_t f = start; f < frames; ++f) {
        const bool silent = std::fabs(recorded[f * 2]) < 1e-4f && std::fabs(recorded[f * 2 + 1]) < 1e-4f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

TEST(BankSwitchServiceJack, AnAbSwitchWhileAToneRunsReachesTheOtherBrowserWithoutAGap) {
    VANTOREL_REQUIRE_PEER("jackd");
    // A 1024-frame period: a loaded machine gives clean passes far more often than at 256.
    JackDummyServer jack(48000, 1024);
    ServiceHome home;
    const unsigned short port = home.port();
    const std::string settingsPath = home.settingsFile();

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    ASSERT_EQ(countLines(service.lines(), "vantorel engine started"), 1u) << joinLines(service.lines());

    auto browserA = connectWs(port, "/ws");
    auto browserB = connectWs(port, "/ws");
    std::vector<std::string> seenByA, seenByB;
    browserA->sendFrame(R"({"type":"ping"})", 15);
    browserB->sendFrame(R"({"type":"ping"})", 15);
    ASSERT_TRUE(readUntil(*browserA, "pong", seenByA));
    ASSERT_TRUE(readUntil(*browserB, "pong", seenByB));

    JackTestClient player("bank-switch-player", 2, kToneFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    const std::vector<float> tone = sine(997.0, 0.1, kRate, kToneFrames);

    const std::string failure = compareOnACleanPass({&player}, std::chrono::seconds(150), [&] {
        player.play(tone);
        if (!player.waitRecorded(kToneFrames / 4)) return std::string("the first second was not recorded within 20 s");
        const std::string change = R"({"type":"vantorel.ab.switch","slot":"B"})";
        browserA->sendFrame(change.data(), static_cast<int>(change.size()));
        seenByB.clear();
        if (!readUntil(*browserB, "vantorel.preset.list", seenByB)) return std::string("B was not told of the switch");
        const std::vector<std::string> expected{"vantorel.chain.order", "vantorel.params", "vantorel.bank.state",
                                                "vantorel.preset.list"};
        if (seenByB != expected) return "B read the switch's messages as: " + joinLines(seenByB);
        if (!player.waitRecorded(kToneFrames)) return std::string("the recording did not complete within 20 s");
        const std::vector<float> recorded = player.recorded();
        const std::size_t gap = longestSilence(recorded, kToneFrames - 2048);
        if (gap > 32) return "the programme fell silent for " + std::to_string(gap) + " frames";
        return std::string();
    });
    EXPECT_EQ(failure, "");

    std::string lastSettings;
    EXPECT_TRUE(waitForActiveBank(settingsPath, "speech", lastSettings)) << lastSettings;
    // The streams ran on: neither a second start nor a stop happened.
    const auto lines = service.lines();
    EXPECT_EQ(countLines(lines, "vantorel engine started"), 1u) << joinLines(lines);
    EXPECT_EQ(countLines(lines, "VantorelEngine stopped."), 0u) << joinLines(lines);
    EXPECT_EQ(countLines(lines, "bank switch music -> speech: '"), 1u) << joinLines(lines);

    browserA->shutdown();
    browserB->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace bank_switch_service_jack_test
} // namespace
