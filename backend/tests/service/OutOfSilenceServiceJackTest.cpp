// The built service with audio on JACK's dummy driver, measured at the ports of a client that is its input
// and output device: nothing old goes on air out of silence.
//
// - Each of the 25 stages with a switch, alone (set up as "powerful" has it, every other stage off): on
//   while programme plays, off, the input silent, on again: nothing above -60 dBFS comes out of the
//   silence (a stage that kept its memories would ring out, or replay, what it last heard).
// - The master bypass under "music" and "classic": a full-scale tone, bypassed, the input silent for 2 s,
//   the bypass ended: nothing above -60 dBFS (the chain carries on from the programme just heard, not from
//   what it held when the bypass began).
// - The limiter switched on again by a preset and by a bank switch (a crossfaded hand-off), and the limiter
//   and the equaliser by their switches, with one duplex stream and again with separate streams joined by
//   the rate converter.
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace out_of_silence_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr double kRate = 48000.0;
// A period of 1024 frames: a loaded machine gives passes without xruns far more often than at 256.
constexpr unsigned kPeriod = 1024;
const std::string kPlayer = "silence-player";

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// The 25 stages that have a switch.
const char* const kStages[] = {"subsonic", "dehum",  "declip",   "dehiss",    "phase",    "delos", "agc",
                               "expander", "desser", "natdyn",   "mbagc",     "autoeq",   "dyneq", "stereo",
                               "bassmono", "truebass", "bassmax", "bassdrive", "mbc",      "msc",   "glue",
                               "eq",       "exciter", "softclip", "brickwall"};

// Loud programme with plenty of bass, so that every filter, detector and delay line holds something.
std::vector<float> programme() {
    auto signal = pinkNoise(0.6, framesOf(1.0), 2, 21);
    const auto bass = sine(60.0, 0.35, kRate, framesOf(1.0), 2);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += bass[i];
    return signal;
}

double largestDb(const std::vector<float>& recorded, std::size_t fromFrame) {
    double largest = 0.0;
    for (std::size_t i = fromFrame * 2; i < recorded.size(); ++i) largest = std::max(largest, double(std::fabs(recorded[i])));
    return toDb(largest);
}

// The service on a dummy JACK server, its input and output device the test's own client.
class Rig {
public:
    Rig()
        : jack_(static_cast<unsigned>(kRate), kPeriod),
          player_(kPlayer, 2, framesOf(12.0)),
          home_(ServiceHome::Audio::Jack, "127.0.0.1",
                "vantorel.deviceIn = " + kPlayer + "\nvantorel.deviceOut = " + kPlayer + "\n"),
          service_(VANTOREL_EXECUTABLE, {}, home_.programData()) {}

    bool start() {
        if (!service_.waitForLine(home_.readyLine())) return false;
        browser_ = connectWs(home_.port(), "/ws");
        return true;
    }

    JackTestClient& player() { return player_; }
    ServiceProcess& service() { return service_; }
    Poco::Net::WebSocket& browser() { return *browser_; }

    // Every message sent before it has been handled once the answer to this small request arrives.
    bool barrier() {
        sendText(*browser_, R"({"type":"vantorel.bypass.request"})");
        return readMessageUntil(*browser_, "vantorel.bypass.state", kBound) != nullptr;
    }
    bool setStage(const std::string& stage, bool on) {
        sendText(*browser_, R"({"type":"vantorel.enabled.set","kind":")" + stage + R"(","on":)" +
                                (on ? "true" : "false") + "}");
        return barrier();
    }
    bool applyPreset(const std::string& id) {
        sendText(*browser_, R"({"type":"vantorel.preset.apply","id":")" + id + R"("})");
        return readMessageUntil(*browser_, "vantorel.preset.list", kBound) != nullptr && barrier();
    }
    bool switchBank(const std::string& bank) {
        sendText(*browser_, R"({"type":"vantorel.bank.switch","bank":")" + bank + R"("})");
        return barrier();
    }
    bool setBypass(bool bypassed) {
        sendText(*browser_, std::string(R"({"type":"vantorel.bypass.set","bypassed":)") + (bypassed ? "true" : "false") + "}");
        return readMessageUntil(*browser_, "vantorel.bypass.state", kBound, [&](const auto& m) {
                   return m->template optValue<bool>("bypassed", !bypassed) == bypassed;
               }) != nullptr;
    }
    bool converterOn() {
        sendText(*browser_, R"({"type":"vantorel.asrc.set","mode":"on"})");
        return readMessageUntil(*browser_, "vantorel.devices.list", kBound, [](const auto& m) {
                   return m->template optValue<bool>("asrc_active", false);
               }) != nullptr;
    }

    // Waits, from the current recording on, until 100 ms in a row lie below `belowDb`: the programme has
    // left the output. Returns the frame where that stretch begins, or npos after `limit`.
    std::size_t waitQuiet(double belowDb, std::chrono::seconds limit = std::chrono::seconds(8)) {
        const double bound = std::pow(10.0, belowDb / 20.0);
        const std::size_t window = framesOf(0.1);
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t quietFrom = 0;
        for (std::size_t scanned = 0; std::chrono::steady_clock::now() < until;) {
            if (!player_.waitRecorded(scanned + framesOf(0.05), std::chrono::seconds(5))) return std::string::npos;
            const std::vector<float> recorded = player_.recorded();
            const std::size_t frames = recorded.size() / 2;
            for (; scanned < frames; ++scanned) {
                if (std::fabs(recorded[scanned * 2]) > bound || std::fabs(recorded[scanned * 2 + 1]) > bound)
                    quietFrom = scanned + 1;
            }
            if (frames >= quietFrom + window) return quietFrom;
        }
        return std::string::npos;
    }

    // Records `seconds` more.
    bool recordMore(double seconds) { return player_.waitRecorded(player_.recorded().size() / 2 + framesOf(seconds)); }

private:
    JackDummyServer jack_;
    JackTestClient player_;
    ServiceHome home_;
    ServiceProcess service_;
    std::unique_ptr<Poco::Net::WebSocket> browser_;
};

// What came out of the silence after `switchOn`, from the frame the output went quiet on (empty when
// nothing reached -60 dBFS). `quietDb` is what counts as quiet before the switch: exact silence with every
// other stage off, the tail of the processed programme having died away under a full preset.
std::string outOfSilence(Rig& rig, double quietDb, const std::function<bool()>& switchOn, double observeS = 0.25) {
    rig.player().play({});
    const std::size_t quietAt = rig.waitQuiet(quietDb);
    if (quietAt == std::string::npos) return "the output never went quiet after the input did";
    if (!switchOn()) return "the switch was not answered";
    if (!rig.recordMore(observeS)) return "the recording stopped";
    const double largest = largestDb(rig.player().recorded(), quietAt);
    if (largest <= -60.0) return "";
    std::ostringstream found;
    found << std::setprecision(3) << "out of silence: a peak of " << largest << " dBFS";
    return found.str();
}

// One stage alone: on with programme playing, off, the input silent, on again.
std::string stageAlone(Rig& rig, const std::string& stage) {
    rig.player().play(programme(), true);
    if (!rig.setStage(stage, true) || !rig.recordMore(0.25) || !rig.setStage(stage, false))
        return "the switch was not answered";
    const std::string found = outOfSilence(rig, -100.0, [&] { return rig.setStage(stage, true); });
    rig.setStage(stage, false);
    return found;
}

// Under a preset, the limiter off while a +6 dBFS tone plays, the input silent, the limiter on again by
// `limiterOn` (a preset or a bank switch); the stages the preset runs keep running throughout.
std::string limiterBackOn(Rig& rig, const std::function<bool()>& limiterOff, const std::function<bool()>& limiterOn) {
    rig.player().play(sine(997.0, 2.0, kRate, framesOf(1.0), 2), true);
    if (!rig.recordMore(0.3) || !limiterOff() || !rig.recordMore(0.3)) return "the switch was not answered";
    return outOfSilence(rig, -80.0, limiterOn);
}

// Under a preset, a full-scale tone, bypassed, the input silent for 2 s, the bypass ended.
std::string bypassEnded(Rig& rig, const std::string& preset) {
    if (!rig.applyPreset(preset)) return "the preset was not applied";
    rig.player().play(sine(997.0, 1.0, kRate, framesOf(1.0), 2), true);
    if (!rig.recordMore(0.75) || !rig.setBypass(true)) return "the bypass was not answered";
    rig.player().play({});
    // Bypassed, the output is the input: silent at once.
    const std::size_t quietAt = rig.waitQuiet(-100.0);
    if (quietAt == std::string::npos) return "the bypassed output never went quiet";
    // 2 s of silence, as long as the processed programme's own tail may ring under a full preset.
    if (!rig.recordMore(2.0) || !rig.setBypass(false) || !rig.recordMore(0.5)) return "the bypass was not answered";
    const double largest = largestDb(rig.player().recorded(), quietAt);
    if (largest <= -60.0) return "";
    std::ostringstream found;
    found << std::setprecision(3) << "the ended bypass put a peak of " << largest << " dBFS out of silence";
    return found.str();
}

} // namespace

TEST(OutOfSilenceServiceJack, NothingOldGoesOnAirWhenAStageOrTheChainComesBack) {
    VANTOREL_REQUIRE_PEER("jackd");
    Rig rig;
    ASSERT_TRUE(rig.start()) << joinLines(rig.service().lines());
    const std::vector<const JackTestClient*> witnesses{&rig.player()};
    const auto clean = [&](const std::function<std::string()>& pass) {
        return compareOnACleanPass(witnesses, std::chrono::seconds(40), pass);
    };

    // Every stage off, with the settings of a full preset.
    ASSERT_TRUE(rig.applyPreset("powerful")) << joinLines(rig.service().lines());
    for (const char* stage : kStages) ASSERT_TRUE(rig.setStage(stage, false));
    for (const char* stage : kStages) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(clean([&] { return stageAlone(rig, stage); }), "");
    }

    for (const char* preset : {"music", "classic"}) {
        SCOPED_TRACE(std::string("bypass under ") + preset);
        EXPECT_EQ(clean([&] { return bypassEnded(rig, preset); }), "");
    }

    for (const bool converter : {false, true}) {
        SCOPED_TRACE(converter ? "separate streams and the converter" : "one duplex stream");
        if (converter) {
            ASSERT_TRUE(rig.converterOn()) << joinLines(rig.service().lines());
        }
        {
            SCOPED_TRACE("the limiter on again by a preset");
            EXPECT_EQ(clean([&] {
                          if (!rig.applyPreset("music")) return std::string("the preset was not applied");
                          return limiterBackOn(
                              rig, [&] { return rig.setStage("brickwall", false); },
                              [&] { return rig.applyPreset("music"); });
                      }),
                      "");
        }
        {
            SCOPED_TRACE("the limiter on again by a bank switch");
            EXPECT_EQ(clean([&] {
                          // The music bank keeps the preset with the limiter on; the temp bank, left with the
                          // limiter off, starts as a copy of it.
                          if (!rig.applyPreset("music") || !rig.switchBank("temp"))
                              return std::string("the bank was not switched");
                          return limiterBackOn(
                              rig, [&] { return rig.setStage("brickwall", false); },
                              [&] { return rig.switchBank("music"); });
                      }),
                      "");
        }
        if (converter) {
            ASSERT_TRUE(rig.applyPreset("powerful"));
            for (const char* stage : kStages) ASSERT_TRUE(rig.setStage(stage, false));
            for (const char* stage : {"brickwall", "eq"}) {
                SCOPED_TRACE(stage);
                EXPECT_EQ(clean([&] { return stageAlone(rig, stage); }), "");
            }
        }
    }

    rig.browser().shutdown();
    rig.service().signal(SIGTERM);
    EXPECT_EQ(rig.service().exitCode(), 0) << joinLines(rig.service().lines());
}

} // namespace out_of_silence_service_jack_test
} // namespace
