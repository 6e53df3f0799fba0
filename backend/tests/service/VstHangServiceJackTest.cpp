// The built service with audio on JACK's dummy driver, run as the first start runs it (in the console, no
// service manager), while a tone plays through it: a plug-in loaded from the panel takes its own lock a
// second time in its 200th block and never returns. The slot costs the programme a few seconds, not the
// air: the run names slot, plug-in and call in one error line and starts again in place of itself, the
// new run holds the slot back and says why, the tone comes out again within ten seconds (measured at the
// JACK ports), the control surface answers, and settings.json keeps the slot as configured. Run as a
// daemon started from a folder of its own with a relative pid file, the new run is the same process, does
// not detach a second time and keeps the pid file where it was.
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"
#include "support/ServiceDaemon.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"
#include "support/TestText.h"
#include "support/WsTestHarness.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_hang_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kRecordFrames = kRate * 40;
const std::string kClientPrefix = "quillbrook.vantorel";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Polls `done` every 20 ms until it holds or the bound passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The next message of `type`, everything else passed over (null after the bound).
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        if (message->optValue<std::string>("type", "") == type) return message;
    }
    return nullptr;
}

Poco::JSON::Object::Ptr listedSlot(unsigned short port, int slot) {
    auto browser = connectWs(port, "/ws");
    sendText(*browser, R"({"type":"vantorel.vst.list.request"})");
    const auto list = readUntil(*browser, "vantorel.vst.list");
    browser->shutdown();
    return list ? list->getArray("slots")->getObject(static_cast<unsigned>(slot - 1)) : nullptr;
}

int getStatus(unsigned short port, const std::string& path) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response).ignore(1 << 20);
        return response.getStatus();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

// Whether the cycle's frames carry the programme: the tone, and not the same samples as the cycle before
// (a client that stopped leaves its last block in its port buffers, which the server hands on again).
bool passes(const std::vector<float>& recorded, std::size_t first, std::size_t previous) {
    float level = 0.0f;
    bool repeated = previous != first;
    for (std::size_t i = 0; i < kBlock * 2; ++i) {
        level = std::max(level, std::fabs(recorded[first * 2 + i]));
        if (repeated && recorded[first * 2 + i] != recorded[previous * 2 + i]) repeated = false;
    }
    return level > 1e-3f && !repeated;
}

bool lastCyclePasses(const std::vector<float>& recorded, const std::vector<JackTestClient::CycleStamp>& cycles) {
    for (std::size_t c = cycles.size(); c-- > 1;) {
        if (cycles[c].firstFrame + kBlock > recorded.size() / 2) continue; // still being written
        return passes(recorded, cycles[c].firstFrame, cycles[c - 1].firstFrame);
    }
    return false;
}

// The longest stretch of server time, after the programme first came through, in which no cycle carried
// it; and whether one did after it.
struct Outage {
    double fromS = 0.0;
    double lengthS = 0.0;
    bool endedLoud = false;
};

Outage longestOutage(const std::vector<float>& recorded, const std::vector<JackTestClient::CycleStamp>& cycles) {
    Outage longest;
    std::optional<jack_nframes_t> lastPassing;
    jack_nframes_t firstCycle = cycles.empty() ? 0 : cycles.front().serverFrames;
    for (std::size_t c = 0; c < cycles.size(); ++c) {
        const std::size_t first = cycles[c].firstFrame;
        if (first + kBlock > recorded.size() / 2) break;
        if (!passes(recorded, first, c > 0 ? cycles[c - 1].firstFrame : first)) continue;
        const jack_nframes_t now = cycles[c].serverFrames;
        if (lastPassing) {
            // Signed: a cycle that ran late may carry the frame time of the cycle before.
            const double silentS =
                static_cast<double>(static_cast<int64_t>(now) - static_cast<int64_t>(*lastPassing) -
                                    static_cast<int64_t>(kBlock)) / kRate;
            if (silentS > longest.lengthS) longest = {static_cast<double>(*lastPassing - firstCycle) / kRate, silentS, true};
        }
        lastPassing = now;
    }
    if (lastPassing && !cycles.empty()) {
        // Silent up to the last cycle recorded: an outage that has not ended.
        const double silentS =
            static_cast<double>(static_cast<int64_t>(cycles.back().serverFrames) - static_cast<int64_t>(*lastPassing)) /
            kRate;
        if (silentS > longest.lengthS) longest = {static_cast<double>(*lastPassing - firstCycle) / kRate, silentS, false};
    }
    return longest;
}

} // namespace

TEST(VstHangServiceJack, APluginStuckInABlockCostsItsSlotAndTheProgrammeIsBackWithinTenSeconds) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(kRate, kBlock);
    ServiceHome home;
    const unsigned short port = home.port();
    const std::string hanging = TestPlugin::hangingInBlock200();
    ASSERT_TRUE(Poco::File(hanging).exists()) << hanging;
    const std::string marker = home.root() + "/data/vst-loading-slot1.json";

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    ASSERT_EQ(countLines(service.lines(), "vantorel engine started"), 1u) << joinLines(service.lines());

    JackTestClient player("hang-player", 2, kRecordFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    player.play(sine(997.0, 0.1, kRate, kRate), true);
    ASSERT_TRUE(player.waitRecorded(kRate)) << "the first second was not recorded";
    ASSERT_TRUE(lastCyclePasses(player.recorded(), player.cycleStamps())) << "the tone does not come through";

    // Loaded from the panel, then stored (as every slot change is) before its 200th block.
    auto browser = connectWs(port, "/ws");
    sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + hanging + R"("})");
    const auto loaded = readUntil(*browser, "vantorel.vst.list");
    ASSERT_TRUE(loaded) << joinLines(service.lines());
    ASSERT_EQ(loaded->getArray("slots")->getObject(0)->getValue<std::string>("name"), "Test Gain");

    // The run that hangs names it, and a new run in the same process comes up.
    const std::string named = "VST plugin 'Test Gain' in slot 1 has not returned from processReplacing on the "
                              "audio thread for ";
    ASSERT_TRUE(service.waitForLine(named)) << joinLines(service.lines());
    ASSERT_TRUE(waitUntil([&] { return countLines(service.lines(), "vantorel engine started") == 2; }))
        << joinLines(service.lines());
    ASSERT_TRUE(player.connectTo(kClientPrefix)) << "the new run's ports did not appear";
    const std::size_t connectedAt = player.recorded().size() / 2;
    ASSERT_TRUE(player.waitRecorded(connectedAt + 2 * kRate)) << "the recording stopped";

    const Outage outage = longestOutage(player.recorded(), player.cycleStamps());
    EXPECT_TRUE(outage.endedLoud) << "the programme never came back (silent from " << outage.fromS << " s)";
    EXPECT_GT(outage.lengthS, 1.0) << "no outage of the plug-in's making: did it hang?";
    EXPECT_LT(outage.lengthS, 10.0) << "the programme was off air from " << outage.fromS << " s";

    // The control surface answers again, and the new run holds the slot back and says why.
    EXPECT_EQ(getStatus(port, "/api/me"), 200);
    const auto slot = listedSlot(port, 1);
    ASSERT_TRUE(slot) << joinLines(service.lines());
    EXPECT_EQ(slot->optValue<std::string>("held_back", ""), "processReplacing did not return on the audio thread")
        << compactJson(slot);
    EXPECT_EQ(slot->getValue<std::string>("path"), hanging);
    EXPECT_FALSE(slot->has("crashed_at_start"));
    EXPECT_TRUE(Poco::File(marker).exists());
    // settings.json keeps the slot as configured.
    const auto stored = parseObject(readFile(home.settingsFile()))->getObject("vst")->getObject("slot1");
    EXPECT_EQ(stored->getValue<std::string>("path"), hanging) << compactJson(stored);
    EXPECT_FALSE(stored->has("held_back"));

    // One error line names the slot, across both runs; the new run only warns that it holds it back.
    EXPECT_EQ(countLines(service.lines(), named), 1u) << joinLines(service.lines());
    std::size_t errorsNamingTheSlot = 0;
    std::istringstream log(readFile(home.root() + "/logs/vantorel.log"));
    for (std::string line; std::getline(log, line);) {
        errorsNamingTheSlot += line.find("[Error]") != std::string::npos && line.find("slot 1") != std::string::npos;
    }
    EXPECT_EQ(errorsNamingTheSlot, 1u) << readFile(home.root() + "/logs/vantorel.log");
    EXPECT_EQ(countLines(service.lines(), "VST slot 1: '" + hanging + "' is held back and not loaded: "
                                              "processReplacing did not return on the audio thread at an earlier run"),
              1u)
        << joinLines(service.lines());

    // Loaded again from the panel (here another plug-in): no longer held back, the mark gone.
    browser = connectWs(port, "/ws"); // the first run's connection went with it
    sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + TestPlugin::withVstPluginMain() +
                           R"("})");
    const auto reloaded = readUntil(*browser, "vantorel.vst.list");
    ASSERT_TRUE(reloaded);
    EXPECT_FALSE(reloaded->getArray("slots")->getObject(0)->has("held_back"));
    EXPECT_FALSE(Poco::File(marker).exists());
    browser->shutdown();

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

// A daemon started from a folder of the operator's with a relative pid file works in "/", and its new run
// in place of itself keeps that folder: the pid file must still mean the one below the start folder. The
// relative path chosen here names a folder that exists below "/" as well, so a new run that read it from
// "/" would write a second pid file there instead of failing.
TEST(VstHangServiceJack, ADaemonStartsAgainInPlaceOfItselfUnderTheSameProcessIdWithItsPidFileInPlace) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(kRate, kBlock);
    ServiceHome home;
    const unsigned short port = home.port();
    const std::string startFolder = home.programData();
    const std::string relative = "tmp/vantorel-" + Poco::Path(startFolder).getFileName() + ".pid";
    Poco::File(startFolder + "/tmp").createDirectories();
    const std::string pidFile = startFolder + "/" + relative;
    const std::string fromRoot = "/" + relative;
    ASSERT_TRUE(Poco::File("/tmp").isDirectory());
    const std::string logFile = home.root() + "/logs/vantorel.log";
    auto logCount = [&](const std::string& text) {
        const std::string log = readFile(logFile);
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    };

    // The pid file's value as a separate word: the framework's reading of it is what the new run gets.
    ServiceDaemon daemon(VANTOREL_EXECUTABLE, {"--pidfile", relative}, home.programData(), startFolder, pidFile);
    EXPECT_EQ(daemon.parentExitCode(), 0) << "the parent of a daemon ends at once";
    ASSERT_GT(daemon.pid(), 0) << "no pid file at " << pidFile;
    ASSERT_TRUE(waitUntil([&] { return logCount("ready: http://") == 1; })) << readFile(logFile);

    JackTestClient player("hang-player", 2, kRecordFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    player.play(sine(997.0, 0.1, kRate, kRate), true);
    ASSERT_TRUE(player.waitRecorded(kRate)) << "the first second was not recorded";
    ASSERT_TRUE(lastCyclePasses(player.recorded(), player.cycleStamps())) << "the tone does not come through";

    auto browser = connectWs(port, "/ws");
    sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + TestPlugin::hangingInBlock200() +
                           R"("})");
    ASSERT_TRUE(waitUntil([&] { return logCount("ready: http://") == 2; })) << readFile(logFile);
    EXPECT_EQ(logCount("has not returned from processReplacing on the audio thread"), 1u) << readFile(logFile);
    EXPECT_EQ(logCount("vantorel engine started"), 2u) << readFile(logFile);

    // The programme is back within ten seconds (server time at the JACK ports).
    ASSERT_TRUE(player.connectTo(kClientPrefix)) << "the new run's ports did not appear";
    const std::size_t connectedAt = player.recorded().size() / 2;
    ASSERT_TRUE(player.waitRecorded(connectedAt + 2 * kRate)) << "the recording stopped";
    const Outage outage = longestOutage(player.recorded(), player.cycleStamps());
    EXPECT_TRUE(outage.endedLoud) << "the programme never came back (silent from " << outage.fromS << " s)";
    EXPECT_GT(outage.lengthS, 1.0) << "no outage of the plug-in's making: did it hang?";
    EXPECT_LT(outage.lengthS, 10.0) << "the programme was off air from " << outage.fromS << " s";

    // The same process, still the one the pid file names at its place: no second fork left a new daemon
    // behind, and no pid file was written anywhere else.
    EXPECT_EQ(ServiceDaemon::pidIn(pidFile), daemon.pid());
    EXPECT_TRUE(daemon.running());
    EXPECT_FALSE(Poco::File(fromRoot).exists()) << "a second pid file at " << fromRoot;
    EXPECT_EQ(getStatus(port, "/api/me"), 200);
    const auto slot = listedSlot(port, 1);
    ASSERT_TRUE(slot) << readFile(logFile);
    EXPECT_EQ(slot->optValue<std::string>("held_back", ""), "processReplacing did not return on the audio thread");

    ASSERT_TRUE(daemon.stop(SIGTERM)) << readFile(logFile);
    EXPECT_EQ(logCount("Quillbrook Vantorel stopped cleanly"), 1u) << readFile(logFile);
    EXPECT_FALSE(Poco::File(pidFile).exists()) << "a clean stop removes the pid file";
    EXPECT_FALSE(Poco::File(fromRoot).exists());
}

// A stop asked at any moment of a new run in place of this one ends the service cleanly: sent at the hang's
// error line, or at "starting the service again" (while the old run saves and before its re-execution), it
// is taken by the old run, which then stops instead of starting again, or by the new run's handlers. Either
// way: exit code 0, the pid file gone, the settings saved, the clean stop's line written.
TEST(VstHangServiceJack, AStopAtTheHangsLineOrAtStartingAgainEndsTheServiceCleanly) {
    VANTOREL_REQUIRE_PEER("jackd");
    struct Case {
        const char* what;
        std::string stopAt;
    };
    const Case cases[] = {
        {"at the hang's line", "has not returned from processReplacing on the audio thread for "},
        {"at starting again", "starting the service again in place of this run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JackDummyServer jack(kRate, kBlock);
        ServiceHome home;
        const std::string pidFile = home.programData() + "/vantorel.pid";
        const std::string hanging = TestPlugin::hangingInBlock200();
        ServiceProcess service(VANTOREL_EXECUTABLE, {"--pidfile=" + pidFile}, home.programData());
        ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
        auto browser = connectWs(home.port(), "/ws");
        sendText(*browser, R"({"type":"vantorel.vst.slot.load","slot":1,"path":")" + hanging + R"("})");
        ASSERT_TRUE(readUntil(*browser, "vantorel.vst.list")) << joinLines(service.lines());

        ASSERT_TRUE(service.waitForLine(c.stopAt)) << joinLines(service.lines());
        service.signal(SIGTERM);
        const std::optional<int> code = service.exitCode();
        ASSERT_TRUE(code.has_value()) << "ended by a signal, or still running\n" << joinLines(service.lines());
        EXPECT_EQ(*code, 0) << joinLines(service.lines());
        EXPECT_FALSE(Poco::File(pidFile).exists()) << "the stop left the pid file behind";
        EXPECT_EQ(countLines(service.lines(), "Quillbrook Vantorel stopped cleanly"), 1u) << joinLines(service.lines());
        const auto stored = parseObject(readFile(home.settingsFile()))->getObject("vst")->getObject("slot1");
        EXPECT_EQ(stored->getValue<std::string>("path"), hanging) << "the load was not saved";
        EXPECT_TRUE(Poco::File(home.root() + "/data/vst-loading-slot1.json").exists())
            << "the next start must hold the slot back";
    }
}

// A plug-in keeps its lock in an inline function's static (a unique symbol, as C++ plug-ins keep their
// singletons) and faults holding it in its 200th block: its slot is bypassed. Loaded again from the panel,
// its copy runs on a lock of its own: it processes the programme past its own 200th block, the slot is
// neither faulted nor held back, and the service does not start again.
TEST(VstHangServiceJack, APluginLoadedAgainAfterFaultingHoldingAnInlineStaticLockPlaysOnWithoutARestart) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(kRate, kBlock);
    ServiceHome home;
    const std::string plugin = TestPlugin::faultingHoldingInlineStaticLock();
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());

    JackTestClient player("inline-player", 2, kRecordFrames);
    ASSERT_TRUE(player.connectTo(kClientPrefix));
    player.play(sine(997.0, 0.1, kRate, kRate), true);
    ASSERT_TRUE(player.waitRecorded(kRate)) << "the first second was not recorded";

    auto browser = connectWs(home.port(), "/ws");
    const std::string load = R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + plugin + R"("})";
    sendText(*browser, load);
    ASSERT_TRUE(service.waitForLine("in slot 2 faulted in processReplacing")) << joinLines(service.lines());
    sendText(*browser, load);
    const auto reloaded = readUntil(*browser, "vantorel.vst.list");
    ASSERT_TRUE(reloaded) << joinLines(service.lines());
    EXPECT_FALSE(reloaded->getArray("slots")->getObject(1)->has("faulted"));

    // Three seconds of the copy's blocks: past its own 200th, and past the audio thread's watchdog.
    const std::size_t reloadedAt = player.recorded().size() / 2;
    ASSERT_TRUE(player.waitRecorded(reloadedAt + 3 * kRate)) << "the recording stopped";
    EXPECT_TRUE(lastCyclePasses(player.recorded(), player.cycleStamps())) << "the programme does not come through";
    const Outage outage = longestOutage(player.recorded(), player.cycleStamps());
    EXPECT_LT(outage.lengthS, 0.1) << "the programme was off air from " << outage.fromS << " s";
    EXPECT_EQ(countLines(service.lines(), "has not returned from"), 0u) << joinLines(service.lines());
    EXPECT_EQ(countLines(service.lines(), "starting the service again"), 0u) << joinLines(service.lines());
    EXPECT_EQ(countLines(service.lines(), "faulted in processReplacing"), 1u) << joinLines(service.lines());
    const auto slot = listedSlot(home.port(), 2);
    ASSERT_TRUE(slot) << joinLines(service.lines());
    EXPECT_FALSE(slot->has("faulted")) << compactJson(slot);
    EXPECT_FALSE(slot->has("held_back")) << compactJson(slot);

    browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

// With the data folder unable to take the load markers (a full disk, stood in for by a folder at the marker's
// temporary name), a stored plug-in that hangs costs one restart in place and no more: one that never
// returns from its entry point at start-up is named after the 20 s bound, one that never returns from a
// block on the audio thread after a second; either way the new run is handed the slot to hold back without
// the disk, comes up with the control surface answering and the programme passing, says why, and is not
// replaced again. One service run per case; the audio is measured at the JACK ports.
TEST(VstHangServiceJack, WithTheMarkersUnwritableAStoredPluginThatHangsCostsOneRestartInPlace) {
    VANTOREL_REQUIRE_PEER("jackd");
    struct Case {
        const char* what;
        std::string plugin;
        std::string hangLine;
        std::string reason;
    };
    const std::string entry = TestPlugin::hangingInEntry();
    const Case cases[] = {
        {"hanging in its entry point at start-up", entry,
         "VST slot 1: loading '" + entry + "' at start-up has not returned for ", "loading did not return within 20 s"},
        {"hanging in processReplacing", TestPlugin::hangingInBlock200(),
         "VST plugin 'Test Gain' in slot 1 has not returned from processReplacing on the audio thread for ",
         "processReplacing did not return on the audio thread"},
    };
    JackDummyServer jack(kRate, kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHome home;
        std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")" << c.plugin
                                           << R"(","wet_dry":0.5}}})";
        const std::string marker = home.root() + "/data/vst-loading-slot1.json";
        Poco::File(marker + ".tmp").createDirectories();

        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(service.waitForLine(c.hangLine)) << joinLines(service.lines());
        EXPECT_EQ(countLines(service.lines(), c.hangLine), 1u);
        EXPECT_EQ(countLines(service.lines(), "its marker could not be written, so only the new run holds the slot "
                                              "back; the service starts again to bring audio back"),
                  1u)
            << joinLines(service.lines());
        ASSERT_TRUE(waitUntil([&] {
            return countLines(service.lines(), home.readyLine()) == 1 + (c.plugin == entry ? 0u : 1u);
        })) << joinLines(service.lines());

        // The new run's programme passes: a tone into its ports comes out again, for two seconds.
        JackTestClient player("held-back-player", 2, kRate * 10);
        ASSERT_TRUE(player.connectTo(kClientPrefix)) << joinLines(service.lines());
        player.play(sine(997.0, 0.1, kRate, kRate), true);
        ASSERT_TRUE(player.waitRecorded(2 * kRate)) << "the recording stopped";
        EXPECT_TRUE(lastCyclePasses(player.recorded(), player.cycleStamps())) << "the tone does not come through";
        EXPECT_LT(longestOutage(player.recorded(), player.cycleStamps()).lengthS, 0.1);

        EXPECT_EQ(getStatus(home.port(), "/api/me"), 200);
        const auto slot = listedSlot(home.port(), 1);
        ASSERT_TRUE(slot) << joinLines(service.lines());
        EXPECT_EQ(slot->optValue<std::string>("held_back", ""), c.reason) << compactJson(slot);
        EXPECT_EQ(countLines(service.lines(), "VST slot 1: '" + c.plugin + "' is held back and not loaded: " +
                                                  c.reason + " at an earlier run"),
                  1u)
            << joinLines(service.lines());
        EXPECT_EQ(countLines(service.lines(), "starting the service again"), 1u) << joinLines(service.lines());
        EXPECT_FALSE(Poco::File(marker).exists()) << "nothing could be written";
        const auto stored = parseObject(readFile(home.settingsFile()))->getObject("vst")->getObject("slot1");
        EXPECT_EQ(stored->getValue<std::string>("path"), c.plugin) << "kept as configured";

        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }
}

} // namespace vst_hang_service_jack_test
} // namespace
