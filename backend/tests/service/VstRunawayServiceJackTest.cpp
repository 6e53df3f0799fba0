// The built service with audio on JACK's dummy driver, the "music" factory preset and a -12 dBFS tone at
// its inputs, with a test plug-in in slot 1: a plug-in whose output blows up
// (30 dB more in every block from its 200th, +18 and +48 dBFS before the slot refuses it) or holds one
// sample of 1e30 costs its slot, and the programme less than a second: the slot's list entry says it
// faulted and why, and the tone is back at the service's output within 1 s of the fault, measured in
// server time at the JACK ports over a pass without xruns. A plug-in that is merely loud (a steady +12 dBFS)
// keeps its slot and never silences the programme. One loud sample (+30 dBFS, under the fault level) from a
// plug-in is no fault either, and leaves the service at the limiter's ceiling, not beyond it.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"
#include "support/TestText.h"
#include "support/WsMessages.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Array.h>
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
namespace vst_runaway_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr double kRate = 48000.0;
// A period of 1024 frames: a loaded machine gives clean passes far more often than at 256. The plug-in's
// 200th block then comes about 4.3 s after its load.
constexpr std::size_t kPeriod = 1024;
// The chain's loudness leveller takes its time on a new tone (some 15 s from a fresh start, a few seconds
// after a disturbance, and it may hold still for the first seconds before it moves): the load waits at least
// kSettleMinFrames and until four half seconds in a row lie within kSettledWithinDb, at most
// kSettleLimitFrames.
constexpr std::size_t kSettleMinFrames = 48000 * 5;
constexpr std::size_t kSettleLimitFrames = 48000 * 40;
constexpr std::size_t kSettleStretch = 24000;
constexpr std::size_t kSettleStretches = 4;
constexpr double kSettledWithinDb = 0.1;
constexpr std::size_t kAfterFrames = 48000 * 3; // recorded after the fault (or where it would be)
constexpr std::size_t kRecordFrames = 48000 * 60;
constexpr double kToneDbfs = -12.0;
// A cycle carries the programme when its level is within this much of the level before the load: a
// silenced or crushed programme (the fault this guards against left it 30 dB down and far more) is not
// back, while the chain's own gain riding after a loud block stays well within it.
constexpr double kBackWithinDb = 6.0;
constexpr double kOutageLimitS = 1.0;
const std::string kClientPrefix = "quillbrook.vantorel";

// The next message of `type` (null after the bound); `holds` picks among several of that type.
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                  const std::function<bool(const Poco::JSON::Object::Ptr&)>& holds = nullptr) {
    return readMessageUntil(browser, type, kBound, holds);
}

Poco::JSON::Object::Ptr listedSlot(Poco::Net::WebSocket& browser, int slot) {
    sendText(browser, R"({"type":"vantorel.vst.list.request"})");
    const auto list = readUntil(browser, "vantorel.vst.list");
    return list ? list->getArray("slots")->getObject(static_cast<unsigned>(slot - 1)) : nullptr;
}

// The level of one recorded cycle in dBFS (RMS over both channels), -300 for silence.
double cycleLevelDb(const std::vector<float>& recorded, std::size_t firstFrame) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kPeriod * 2; ++i) {
        const double sample = recorded[firstFrame * 2 + i];
        sum += sample * sample;
    }
    return toDb(std::sqrt(sum / (kPeriod * 2)));
}

// The level of the stretch of frames [from, to) in dBFS (RMS over both channels).
double stretchLevelDb(const std::vector<float>& recorded, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from * 2; i < to * 2; ++i) sum += static_cast<double>(recorded[i]) * recorded[i];
    return toDb(std::sqrt(sum / static_cast<double>((to - from) * 2)));
}

// The output's level once it has settled (see kSettleMinFrames); none when it does not within
// kSettleLimitFrames.
std::optional<double> settledLevelDb(const JackTestClient& player) {
    for (std::size_t end = kSettleMinFrames; end <= kSettleLimitFrames; end += kSettleStretch) {
        if (!player.waitRecorded(end)) return std::nullopt;
        const std::vector<float> recorded = player.recorded();
        double lowest = 0.0;
        double highest = -300.0;
        for (std::size_t s = 1; s <= kSettleStretches; ++s) {
            const double level = stretchLevelDb(recorded, end - s * kSettleStretch, end - (s - 1) * kSettleStretch);
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
        }
        if (highest - lowest < kSettledWithinDb) return stretchLevelDb(recorded, end - kSettleStretch, end);
    }
    return std::nullopt;
}

// After the load: the longest stretch of server time in which no cycle carried the programme (within
// kBackWithinDb of `referenceDb`, and not the same samples as the cycle before, which a client that stopped
// leaves in its ports), where it began, and whether the last cycle carried it.
struct Outage {
    double fromS = 0.0; // server time after the load
    double lengthS = 0.0;
    bool endsBack = false;
    std::string levels; // the cycle levels around the outage, for the failure text
};

Outage longestOutage(const std::vector<float>& recorded, const std::vector<JackTestClient::CycleStamp>& cycles,
                     std::size_t loadFrame, double referenceDb) {
    Outage longest;
    std::vector<std::pair<double, double>> trace; // server time after the load, level
    bool haveLoad = false;
    jack_nframes_t loadTime = 0;
    jack_nframes_t lastBack = 0;
    std::size_t previous = 0;
    bool lastWasBack = false;
    for (std::size_t c = 0; c < cycles.size(); ++c) {
        const std::size_t first = cycles[c].firstFrame;
        if (first + kPeriod > recorded.size() / 2) break;
        if (first < loadFrame) {
            previous = first;
            continue;
        }
        const jack_nframes_t now = cycles[c].serverFrames;
        if (!haveLoad) {
            haveLoad = true;
            loadTime = now;
            lastBack = now;
        }
        const double level = cycleLevelDb(recorded, first);
        const bool repeated = c > 0 && std::equal(recorded.begin() + static_cast<long>(first * 2),
                                                  recorded.begin() + static_cast<long>((first + kPeriod) * 2),
                                                  recorded.begin() + static_cast<long>(previous * 2));
        previous = first;
        const double sinceLoadS = static_cast<double>(static_cast<int64_t>(now - loadTime)) / kRate;
        trace.emplace_back(sinceLoadS, level);
        lastWasBack = !repeated && level > referenceDb - kBackWithinDb;
        if (!lastWasBack) continue;
        // Signed: a cycle that ran late may carry the frame time of the cycle before.
        const int64_t silentFrames =
            static_cast<int64_t>(now) - static_cast<int64_t>(lastBack) - static_cast<int64_t>(kPeriod);
        const double silentS = static_cast<double>(silentFrames) / kRate;
        if (silentS > longest.lengthS) {
            longest.fromS = static_cast<double>(static_cast<int64_t>(lastBack - loadTime)) / kRate;
            longest.lengthS = silentS;
        }
        lastBack = now;
    }
    if (haveLoad && !lastWasBack) {
        const int64_t silentFrames =
            static_cast<int64_t>(cycles.back().serverFrames) - static_cast<int64_t>(lastBack);
        const double silentS = static_cast<double>(silentFrames) / kRate;
        if (silentS > longest.lengthS) {
            longest.fromS = static_cast<double>(static_cast<int64_t>(lastBack - loadTime)) / kRate;
            longest.lengthS = silentS;
        }
    }
    longest.endsBack = lastWasBack;
    std::ostringstream text;
    for (const auto& [atS, level] : trace) {
        if (atS + 0.2 >= longest.fromS && atS <= longest.fromS + longest.lengthS + 0.5) {
            text << "  " << atS << " s: " << level << " dBFS\n";
        }
    }
    longest.levels = text.str();
    return longest;
}

struct Case {
    const char* what;
    std::string plugin;
    std::string fault; // the slot's "fault" once it faulted; empty: it must not fault
};

} // namespace

TEST(VstRunawayServiceJack, APluginWhoseOutputRunsAwayCostsItsSlotAndTheToneIsBackWithinOneSecond) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(static_cast<unsigned>(kRate), kPeriod);
    ServiceHome home;
    TemporaryFolder plugins;

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto browser = connectWs(home.port(), "/ws");
    sendText(*browser, R"({"type":"vantorel.preset.apply","id":"music"})");
    ASSERT_TRUE(readUntil(*browser, "vantorel.preset.list")) << joinLines(service.lines());

    JackTestClient player("runaway-player", 2, kRecordFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    const std::vector<float> tone = sine(997.0, std::pow(10.0, kToneDbfs / 20.0), kRate, 48000);

    const std::string runaway = "processReplacing (a sample beyond +60 dBFS in its output)";
    const Case cases[] = {
        {"a filter that blows up", TestPlugin::blowingUpFromBlock200(), runaway},
        {"one sample of 1e30", TestPlugin::hugeSampleInBlock200(), runaway},
        {"a steady +12 dBFS", TestPlugin::steadyPlus12Dbfs(), ""},
    };
    int loads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Before each pass, outside its count of xruns (nothing is compared yet): the programme's own level,
        // without an earlier pass's plug-in, settles.
        const auto settle = [&]() -> std::string {
            sendText(*browser, R"({"type":"vantorel.vst.slot.unload","slot":1})");
            if (!readUntil(*browser, "vantorel.vst.list")) return "no plug-in list after the unload";
            player.play(tone, true);
            if (!settledLevelDb(player)) return "the tone's level at the output never settled";
            return "";
        };
        const std::string failure = compareOnACleanPass({&player}, std::chrono::seconds(180), settle, [&]() -> std::string {
            // A file of its own per pass: a faulted image stays in the service, and its file loads again from
            // a copy, of which only a few may fault.
            const std::string file =
                TestPlugin::copyInto(plugins.path(), c.plugin, "plugin-" + std::to_string(++loads) + ".so");
            // The level before the load: the settled programme's next stretch, within the pass.
            const std::size_t settledFrame = player.recorded().size() / 2;
            if (!player.waitRecorded(settledFrame + kSettleStretch)) return "the recording stopped";
            const double referenceDb =
                stretchLevelDb(player.recorded(), settledFrame, settledFrame + kSettleStretch);
            if (referenceDb < kToneDbfs - 20.0) {
                return "the tone does not come through: " + std::to_string(referenceDb) + " dBFS";
            }
            const std::size_t loadFrame = player.recorded().size() / 2;

            sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + file + R"("})");
            if (!c.fault.empty()) {
                const auto faulted = [](const Poco::JSON::Object::Ptr& m) {
                    return m->getObject("slot")->optValue<bool>("faulted", false);
                };
                const auto update = readUntil(*browser, "vantorel.vst.slot.update", faulted);
                if (!update) return "the slot never faulted";
            } else if (!player.waitRecorded(loadFrame + 300 * kPeriod)) {
                return std::string("the recording stopped");
            }
            const std::size_t faultFrame = player.recorded().size() / 2;
            if (!player.waitRecorded(faultFrame + kAfterFrames)) return "the recording stopped";

            const auto slot = listedSlot(*browser, 1);
            if (!slot) return "no plug-in list";
            if (slot->optValue<bool>("faulted", false) != !c.fault.empty() ||
                slot->optValue<std::string>("fault", "") != c.fault) {
                return "the slot's list entry: " + compactJson(slot);
            }
            const Outage outage = longestOutage(player.recorded(), player.cycleStamps(), loadFrame, referenceDb);
            std::ostringstream found;
            if (!outage.endsBack) found << "the programme is not back at the end; ";
            if (outage.lengthS >= kOutageLimitS) {
                found << "the programme was gone for " << outage.lengthS << " s from " << outage.fromS
                      << " s after the load (before it: " << referenceDb << " dBFS)\n" << outage.levels;
            }
            return found.str();
        });
        EXPECT_EQ(failure, "") << joinLines(service.lines());
    }

    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

// A plug-in in slot 1 that sends one sample of +30 dBFS: loud, but no fault. Whatever the preset (one without
// the soft clipper, and the one with only the subsonic filter and the limiter), the service's output ports
// never carry a sample beyond the limiter's ceiling, and the sample did reach them (the peak stands at the
// ceiling, far above the tone).
TEST(VstRunawayServiceJack, APluginsLoudSampleLeavesTheServiceAtTheLimitersCeiling) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(static_cast<unsigned>(kRate), kPeriod);
    ServiceHome home;
    TemporaryFolder plugins;

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto browser = connectWs(home.port(), "/ws");
    JackTestClient player("ceiling-player", 2, kRecordFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    const std::vector<float> tone = sine(997.0, std::pow(10.0, kToneDbfs / 20.0), kRate, 48000);

    int loads = 0;
    for (const char* preset : {"classic", "transparent"}) {
        SCOPED_TRACE(preset);
        sendText(*browser, std::string(R"({"type":"vantorel.preset.apply","id":")") + preset + R"("})");
        ASSERT_TRUE(readUntil(*browser, "vantorel.preset.list")) << joinLines(service.lines());
        sendText(*browser, R"({"type":"vantorel.params.snapshot.request"})");
        const auto snapshot = readUntil(*browser, "vantorel.params");
        ASSERT_TRUE(snapshot) << joinLines(service.lines());
        const auto brickwall = snapshot->getObject("brickwall");
        ASSERT_TRUE(brickwall && brickwall->optValue<bool>("enabled", false)) << compactJson(snapshot);
        const double ceilingDb = brickwall->getValue<double>("ceiling_db");
        // The engine turns decibels into a factor with its fast power of two (a relative error of a few
        // millionths); a thousandth of a decibel covers that and nothing a limiter could let through.
        const double ceiling = std::pow(10.0, (ceilingDb + 0.001) / 20.0);

        // Before each pass, outside its count of xruns: the slot empty and a second of the tone.
        const auto unloaded = [&]() -> std::string {
            sendText(*browser, R"({"type":"vantorel.vst.slot.unload","slot":1})");
            if (!readUntil(*browser, "vantorel.vst.list")) return "no plug-in list after the unload";
            player.play(tone, true);
            return player.waitRecorded(48000) ? "" : "the recording stopped";
        };
        const std::string failure = compareOnACleanPass({&player}, std::chrono::seconds(180), unloaded, [&]() -> std::string {
            const std::string file = TestPlugin::copyInto(plugins.path(), TestPlugin::loudSampleInBlock200(),
                                                          "loud-" + std::to_string(++loads) + ".so");
            const std::size_t loadFrame = player.recorded().size() / 2;
            sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + file + R"("})");
            if (!readUntil(*browser, "vantorel.vst.list")) return "no plug-in list after the load";
            // The plug-in's 200th block comes about 4.3 s after its load; two seconds more for the
            // limiter's release and the ports.
            if (!player.waitRecorded(loadFrame + 300 * kPeriod)) return "the recording stopped";

            const std::vector<float> recorded = player.recorded();
            float peak = 0.0f;
            std::size_t peakAt = 0;
            for (std::size_t i = loadFrame * 2; i < recorded.size(); ++i) {
                if (std::fabs(recorded[i]) > peak) {
                    peak = std::fabs(recorded[i]);
                    peakAt = i / 2;
                }
            }
            const auto slot = listedSlot(*browser, 1);
            if (!slot) return "no plug-in list";
            if (slot->optValue<bool>("faulted", false)) return "the slot faulted: " + compactJson(slot);
            std::ostringstream found;
            if (peak > ceiling) {
                found << std::setprecision(9) << "a sample of " << toDb(peak) << " dBFS left the service "
                      << (peakAt - loadFrame)
                      << " frames after the load; the ceiling is " << ceilingDb << " dB";
            } else if (toDb(peak) < ceilingDb - 1.0) {
                found << "the plug-in's sample never reached the output: its peak is " << toDb(peak) << " dBFS";
            }
            return found.str();
        });
        EXPECT_EQ(failure, "") << joinLines(service.lines());
    }

    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace vst_runaway_service_jack_test
} // namespace
