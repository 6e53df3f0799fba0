// The built service with audio on JACK's dummy driver, measured at its ports, in one run: first with one
// duplex stream, then, after "vantorel.asrc.set" to "on", with separate streams joined by the rate
// converter.
//
// Whatever the state of the programme, bypassed or with every stage off (the limiter included), no sample
// at the output ports lies beyond digital full scale: a +6 dBFS tone, a programme that dips to -1.02 and a
// programme hard-clipped at full scale (which the converter's interpolation would carry past it) leave
// every port sample within [-1, 1], while every sample within full scale passes unchanged with one duplex
// stream; the samples held at full scale are named in the log. With the converter, one input sample of
// +61 dBFS in a programme that repeats every 1.5 s is found before the converter: it is counted and named in
// the warning, and under "classic" and "music" every 100 ms window of the output after it stays within 1 dB
// of the same window one period earlier.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestText.h"
#include "support/WsMessages.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace sample_bounds_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr double kRate = 48000.0;
// A period of 1024 frames: a loaded machine gives passes without xruns far more often than at 256.
constexpr unsigned kPeriod = 1024;
const std::string kClientPrefix = "quillbrook.vantorel";

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                  const MessageTest& holds = nullptr) {
    return readMessageUntil(browser, type, kBound, holds);
}

// --- Samples beyond full scale -------------------------------------------------------------------------

constexpr std::size_t kPartFrames = 24000;   // half a second each

// The three parts the ports are checked with: a +6 dBFS tone; a -6 dBFS tone with a dip to -1.02 every
// 100 ms (a half sine of 24 frames whose middle sample is -1.02); and a +6 dBFS tone hard-clipped at full
// scale, within it sample by sample.
std::vector<float> beyondFullScaleParts() {
    std::vector<float> signal = sine(997.0, 2.0, kRate, kPartFrames);
    std::vector<float> dips = sine(440.0, 0.5, kRate, kPartFrames);
    for (std::size_t start = 2400; start + 24 <= kPartFrames; start += 4800)
        for (std::size_t k = 0; k < 24; ++k)
            for (std::size_t c = 0; c < 2; ++c)
                dips[(start + k) * 2 + c] = static_cast<float>(-1.02 * std::sin(M_PI * double(k) / 24.0));
    signal.insert(signal.end(), dips.begin(), dips.end());
    std::vector<float> clipped = sine(997.0, 2.0, kRate, kPartFrames);
    for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
    signal.insert(signal.end(), clipped.begin(), clipped.end());
    return signal;
}

// The part of `signal` from frame `first` on, `frames` long.
std::vector<float> part(const std::vector<float>& signal, std::size_t first, std::size_t frames) {
    return {signal.begin() + static_cast<long>(first * 2), signal.begin() + static_cast<long>((first + frames) * 2)};
}

// One pass of the parts through the service: what differed (empty when every port sample lay within
// [-1, 1], full scale was reached, and, with `exact`, the samples within full scale came back unchanged).
std::string playWithinFullScale(JackTestClient& player, bool exact) {
    const std::vector<float> signal = beyondFullScaleParts();
    player.play(signal);
    const std::size_t frames = signal.size() / 2 + framesOf(0.5);
    if (!player.waitRecorded(frames)) return "the recording stopped";
    const std::vector<float> recorded = player.recorded();
    std::ostringstream found;
    std::size_t beyond = 0;
    float largest = 0.0f;
    std::size_t largestAt = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const float magnitude = std::fabs(recorded[i]);
        if (!(magnitude <= 1.0f)) ++beyond;
        if (!(magnitude <= largest)) {
            largest = magnitude;
            largestAt = i;
        }
    }
    if (beyond != 0)
        found << std::setprecision(9) << beyond << " port sample(s) beyond full scale, the largest "
              << recorded[largestAt] << " at frame " << largestAt / 2 << "\n";
    if (largest < 0.999f) found << "the signal never reached full scale at the ports: its peak is " << largest << "\n";
    if (exact) {
        // The clipped tone is within full scale sample by sample: it comes back exactly as it was played,
        // and so do the dips' tone and their flanks (everything of that part but the samples beyond -1).
        const std::vector<float> clipped = part(signal, 2 * kPartFrames, kPartFrames);
        const long at = findOffset(recorded, clipped, 2);
        if (at < 0 || !std::equal(clipped.begin(), clipped.end(), recorded.begin() + at * 2))
            found << "the clipped tone, within full scale, did not come back unchanged\n";
        const std::vector<float> dips = part(signal, kPartFrames, kPartFrames);
        const long dipsAt = findOffset(recorded, dips, 2);
        if (dipsAt < 0) {
            found << "the tone with the dips did not come back\n";
        } else {
            for (std::size_t i = 0; i < dips.size(); ++i) {
                const float expected = std::clamp(dips[i], -1.0f, 1.0f);
                if (recorded[std::size_t(dipsAt) * 2 + i] != expected) {
                    found << std::setprecision(9) << "the dips' sample " << i << " came back as "
                          << recorded[std::size_t(dipsAt) * 2 + i] << ", not " << expected << "\n";
                    break;
                }
            }
        }
    }
    return found.str();
}

// --- One sample beyond the fault level, with the converter ---------------------------------------------

constexpr std::size_t kProgrammePeriod = 72000;   // 1.5 s
constexpr std::size_t kWindow = 4800;             // 100 ms
// The output lags the input by the chain and the streams (a tenth of a second here): windows compared
// with one period earlier start this far into the recording, so the earlier one is programme too.
constexpr std::size_t kLatencyMargin = 14400;     // 0.3 s
// A period is the same as the one before it within this much before the hit is played. The leveller may
// still be climbing then, at its steady pace ("music": 0.3 dB/s, 0.45 dB a period), which leaves the
// comparison after the hit well within its 1 dB; waiting until it stands still would take "music" some
// 20 s more.
constexpr double kSettledWithinDb = 0.5;
constexpr double kSameWithinDb = 1.0;
constexpr std::size_t kSettleLimitFrames = 48000 * 45;
const float kBeyondFaultLevel = static_cast<float>(std::pow(10.0, 61.0 / 20.0));   // +61 dBFS

std::vector<float> repeatingProgramme() { return pinkNoise(0.5, kProgrammePeriod, 2, 7); }

double windowLevelDb(const std::vector<float>& recorded, std::size_t first) {
    double sum = 0.0;
    for (std::size_t i = first * 2; i < (first + kWindow) * 2; ++i) sum += double(recorded[i]) * recorded[i];
    return toDb(std::sqrt(sum / double(kWindow * 2)));
}

// The 100 ms window starting in [from, to) that differs most from the same window one period earlier.
struct Deviation {
    double db = 0.0;
    std::size_t at = 0;
    double levelDb = 0.0;
    double earlierDb = 0.0;
};

Deviation largestDeviation(const std::vector<float>& recorded, std::size_t from, std::size_t to) {
    Deviation worst;
    for (std::size_t first = from; first < to && first + kWindow <= recorded.size() / 2; first += kWindow) {
        const double level = windowLevelDb(recorded, first);
        const double earlier = windowLevelDb(recorded, first - kProgrammePeriod);
        if (std::fabs(level - earlier) >= worst.db) worst = {std::fabs(level - earlier), first, level, earlier};
    }
    return worst;
}

// Before a pass (nothing is compared yet, so it need not run free of xruns): the programme played over and
// over until a period comes out as the one before it. What went wrong (empty once it settled).
std::string settleTheProgramme(JackTestClient& player) {
    player.play(repeatingProgramme(), true);
    for (std::size_t end = 2 * kProgrammePeriod + kLatencyMargin; end <= kSettleLimitFrames;
         end += kProgrammePeriod / 3) {
        if (!player.waitRecorded(end)) return "the recording stopped while the programme settled";
        if (largestDeviation(player.recorded(), end - kProgrammePeriod, end).db < kSettledWithinDb) return "";
    }
    return "the programme's output never settled";
}

// One pass, on the settled programme: three periods with the hit half a second into the second. What
// differed (empty when every window of the last two periods lay within 1 dB of the one a period earlier).
std::string playTheHit(JackTestClient& player) {
    const std::vector<float> programme = repeatingProgramme();
    std::vector<float> hit;
    for (int p = 0; p < 3; ++p) hit.insert(hit.end(), programme.begin(), programme.end());
    const std::size_t hitFrame = kProgrammePeriod + framesOf(0.5);
    hit[hitFrame * 2] = kBeyondFaultLevel;
    player.play(hit);
    if (!player.waitRecorded(hit.size() / 2)) return "the recording stopped after the hit";
    const std::vector<float> recorded = player.recorded();
    const Deviation worst = largestDeviation(recorded, kProgrammePeriod + kLatencyMargin, hit.size() / 2);
    if (worst.db <= kSameWithinDb) return "";
    std::ostringstream found;
    found << "the window at " << double(worst.at) / kRate << " s (the hit is played at "
          << double(hitFrame) / kRate << " s) lies at " << worst.levelDb
          << " dBFS, the same window a period earlier at " << worst.earlierDb << " dBFS";
    return found.str();
}

// Every stage's switch in the parameter snapshot that is on.
std::vector<std::string> stagesOn(Poco::Net::WebSocket& browser) {
    sendText(browser, R"({"type":"vantorel.params.snapshot.request"})");
    const auto snapshot = readUntil(browser, "vantorel.params");
    std::vector<std::string> on;
    if (!snapshot) return {"(no snapshot)"};
    for (const auto& [name, value] : *snapshot) {
        const auto stage = value.type() == typeid(Poco::JSON::Object::Ptr) ? value.extract<Poco::JSON::Object::Ptr>()
                                                                          : nullptr;
        if (stage && stage->optValue<bool>("enabled", false)) on.push_back(name);
    }
    return on;
}

void setBypass(Poco::Net::WebSocket& browser, bool bypassed) {
    sendText(browser, std::string(R"({"type":"vantorel.bypass.set","bypassed":)") + (bypassed ? "true" : "false") + "}");
    ASSERT_TRUE(readUntil(browser, "vantorel.bypass.state",
                          [&](const auto& m) { return m->template optValue<bool>("bypassed", !bypassed) == bypassed; }));
}

} // namespace

TEST(SampleBoundsServiceJack, EveryPortSampleIsWithinFullScaleAndAFaultSampleIsFoundBeforeTheConverter) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(static_cast<unsigned>(kRate), kPeriod);
    ServiceHome home(ServiceHome::Audio::Jack, "127.0.0.1", "vantorel.asrc = off\n");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto browser = connectWs(home.port(), "/ws");
    JackTestClient player("bounds-player", 2, kSettleLimitFrames + 3 * kProgrammePeriod);

    // Every stage off, the limiter included: the preset that protects only, with both of its stages off.
    sendText(*browser, R"({"type":"vantorel.preset.apply","id":"transparent"})");
    ASSERT_TRUE(readUntil(*browser, "vantorel.preset.list")) << joinLines(service.lines());
    for (const char* stage : {"subsonic", "brickwall"})
        sendText(*browser, std::string(R"({"type":"vantorel.enabled.set","kind":")") + stage + R"(","on":false})");
    ASSERT_EQ(stagesOn(*browser), std::vector<std::string>{});

    for (const bool converter : {false, true}) {
        SCOPED_TRACE(converter ? "separate streams and the converter" : "one duplex stream");
        if (converter) {
            sendText(*browser, R"({"type":"vantorel.asrc.set","mode":"on"})");
            ASSERT_TRUE(readUntil(*browser, "vantorel.devices.list",
                                  [](const auto& m) { return m->template optValue<bool>("asrc_active", false); }))
                << joinLines(service.lines());
        }
        // The engine's ports are new after the restart.
        ASSERT_TRUE(player.connectTo(kClientPrefix)) << joinLines(service.lines());
        for (const bool bypassed : {true, false}) {
            SCOPED_TRACE(bypassed ? "bypassed" : "every stage off");
            setBypass(*browser, bypassed);
            const std::string failure = compareOnACleanPass({&player}, std::chrono::seconds(60),
                                                            [&] { return playWithinFullScale(player, !converter); });
            EXPECT_EQ(failure, "");
        }
        // What was held at full scale is said (the first report at once, later ones at most once a minute).
        if (!converter) {
            EXPECT_TRUE(service.waitForLine(" output sample(s) held at digital full scale since the last report"))
                << joinLines(service.lines());
        }
    }

    const std::string warning = "VantorelEngine: 1 input sample(s) that were not finite (NaN or infinity) or lay "
                                "beyond +60 dBFS replaced by silence since the last report";
    for (const char* preset : {"classic", "music"}) {
        SCOPED_TRACE(preset);
        sendText(*browser, std::string(R"({"type":"vantorel.preset.apply","id":")") + preset + R"("})");
        ASSERT_TRUE(readUntil(*browser, "vantorel.preset.list")) << joinLines(service.lines());
        const std::string failure =
            compareOnACleanPass({&player}, std::chrono::seconds(150), [&] { return settleTheProgramme(player); },
                                [&] { return playTheHit(player); });
        EXPECT_EQ(failure, "");
        // The first report comes at once; later ones wait out the minute, so only the first is looked for.
        if (std::string(preset) == "classic") {
            EXPECT_TRUE(service.waitForLine(warning)) << joinLines(service.lines());
        }
    }

    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace sample_bounds_service_jack_test
} // namespace
