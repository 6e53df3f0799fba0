// The built service (audio off) restoring stored plug-in slots, one of which names a library whose own
// constructor crashes when it is opened: the first start dies inside that load, and every later start
// comes up with that slot kept as stored but not loaded, says so in an error line, and loads the others.
#include "support/Peers.h"
#include "support/ServiceDaemon.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestPlugin.h"
#include "support/TestText.h"
#include "support/WsTestHarness.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_startup_crash_live_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
// The settings writer saves 300 ms after the last change.
constexpr auto kStoredWithin = std::chrono::milliseconds(1500);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Poco::JSON::Object::Ptr storedVst(const std::string& settingsPath) {
    try {
        return parseObject(readFile(settingsPath))->getObject("vst");
    } catch (...) {
        return nullptr; // caught between the writer's steps
    }
}

// The next message of `type`, meter ticks and everything else passed over (null after the bound).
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

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(VstStartupCrashLive, ASlotWhoseLibraryCrashesWhenOpenedIsHeldBackFromTheSecondStartOn) {
    ServiceHome home(ServiceHome::Audio::Off);
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string crashing = TestPlugin::faultingWhenOpened();
    ASSERT_TRUE(Poco::File(crashing).exists());
    const std::string storedSlot2 =
        R"({"enabled":true,"name":"Crashy","params":[{"id":0,"value":0.5}],"path":")" + crashing +
        R"(","wet_dry":0.75})";
    std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")" << good
                                       << R"("},"slot2":)" << storedSlot2 << R"(,"slot3":{"path":")" << good
                                       << R"(","wet_dry":0.5}}})";
    const std::string marker = home.root() + "/data/vst-loading-slot2.json";
    const std::string heldBackLine = "VST slot 2: loading '" + crashing +
                                     "' did not return at an earlier start (the service ended inside the plug-in), "
                                     "so it is not loaded; load it again from the plug-in panel to retry";

    {
        ServiceProcess first(VANTOREL_EXECUTABLE, {}, home.programData());
        const std::optional<int> signal = first.endingSignal();
        ASSERT_TRUE(signal.has_value()) << "the first start should die inside the library's constructor\n"
                                        << joinLines(first.lines());
        EXPECT_FALSE(hasLine(first.lines(), "ready: http://"));
    }
    ASSERT_TRUE(Poco::File(marker).exists()) << "the load that never returned left no marker";

    for (int start = 2; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
        EXPECT_TRUE(hasLine(service.lines(), heldBackLine)) << joinLines(service.lines());

        auto browser = connectWs(home.port(), "/ws");
        sendText(*browser, R"({"type":"vantorel.vst.list.request"})");
        const auto list = readUntil(*browser, "vantorel.vst.list");
        ASSERT_TRUE(list) << joinLines(service.lines());
        const auto slots = list->getArray("slots");
        for (const unsigned loaded : {0u, 2u}) {
            EXPECT_EQ(slots->getObject(loaded)->getValue<std::string>("name"), "Test Gain") << "slot " << loaded + 1;
            EXPECT_FALSE(slots->getObject(loaded)->has("crashed_at_start"));
        }
        const auto held = slots->getObject(1);
        EXPECT_TRUE(held->optValue<bool>("crashed_at_start", false)) << compactJson(held);
        EXPECT_EQ(held->getValue<std::string>("path"), crashing);
        EXPECT_EQ(held->getValue<std::string>("name"), "Crashy");

        if (start == 2) {
            // A reload from the settings leaves the held-back slot alone: loading it would end the service.
            sendText(*browser, R"({"type":"vantorel.stage.reload","kind":"vst2"})");
            sendText(*browser, R"({"type":"vantorel.vst.list.request"})");
            const auto after = readUntil(*browser, "vantorel.vst.list");
            ASSERT_TRUE(after) << "the service did not answer after the reload\n" << joinLines(service.lines());
            EXPECT_TRUE(after->getArray("slots")->getObject(1)->optValue<bool>("crashed_at_start", false));
        }
        if (start == 3) {
            // A change of another slot saves the file: the held-back slot is written back as stored.
            sendText(*browser, R"({"type":"vantorel.vst.slot.wetDry","slot":3,"value":0.25})");
            const auto deadline = std::chrono::steady_clock::now() + kStoredWithin;
            Poco::JSON::Object::Ptr vst;
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                vst = storedVst(home.settingsFile());
            } while ((!vst || vst->getObject("slot3")->getValue<double>("wet_dry") != 0.25) &&
                     std::chrono::steady_clock::now() < deadline);
            ASSERT_TRUE(vst) << readFile(home.settingsFile());
            EXPECT_EQ(vst->getObject("slot3")->getValue<double>("wet_dry"), 0.25);
            EXPECT_EQ(compactJson(vst->getObject("slot2")), storedSlot2);
        } else {
            EXPECT_EQ(compactJson(storedVst(home.settingsFile())->getObject("slot2")), storedSlot2);
        }
        browser->shutdown();
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    }
    EXPECT_TRUE(Poco::File(marker).exists()) << "kept until the slot is loaded again";
}

// Plug-ins that fault while being opened are loaded faulted and bypassed; their libraries are never unloaded,
// so destructors that would fault (ending the process) or hang for a minute never run: the service stops
// cleanly and at once, also at the very end of the process, where the loader would still run them.
TEST(VstStartupCrashLive, AServiceWhosePluginLibrariesFaultedStopsCleanly) {
    ServiceHome home(ServiceHome::Audio::Off);
    const std::string faults = TestPlugin::faultingAtOpenThenAtUnload(true);
    const std::string hangs = TestPlugin::faultingAtOpenThenAtUnload(false);
    std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")" << faults
                                       << R"("},"slot2":{"path":")" << hangs << R"("}}})";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    for (const int slot : {1, 2}) {
        EXPECT_TRUE(hasLine(service.lines(), "in slot " + std::to_string(slot) + " faulted in dispatcher (opcode 0)"))
            << joinLines(service.lines());
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    EXPECT_FALSE(service.endingSignal().has_value());
}

// A daemon with a pid file whose stored plug-in crashes in its entry point: the library faulted, so the
// process ends without the ordinary end (which would run the library's destructors), and a stop with
// SIGTERM still removes the pid file, saves the settings and flushes the log first.
TEST(VstStartupCrashLive, ADaemonWhosePluginLibraryFaultedRemovesItsPidFileWhenStopped) {
    ServiceHome home(ServiceHome::Audio::Off);
    const std::string crashing = TestPlugin::faultingInEntry();
    ASSERT_TRUE(Poco::File(crashing).exists());
    std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")" << crashing << R"("}}})";
    const std::string logFile = home.root() + "/logs/vantorel.log";
    const std::string pidFile = home.programData() + "/vantorel.pid";

    ServiceDaemon daemon(VANTOREL_EXECUTABLE, {"--pidfile=vantorel.pid"}, home.programData(), home.programData(),
                         pidFile);
    EXPECT_EQ(daemon.parentExitCode(), 0);
    ASSERT_GT(daemon.pid(), 0) << "no pid file at " << pidFile;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (readFile(logFile).find("ready: http://") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(readFile(logFile).find("ready: http://"), std::string::npos) << readFile(logFile);
    // The library is kept to the end of the process: the stop then ends it without the ordinary end.
    EXPECT_NE(readFile(logFile).find("faulted: it stays loaded, unused, until the service ends"), std::string::npos)
        << readFile(logFile);

    ASSERT_TRUE(daemon.stop(SIGTERM)) << readFile(logFile);
    EXPECT_FALSE(Poco::File(pidFile).exists()) << "the stop left the pid file behind";
    EXPECT_NE(readFile(logFile).find("Quillbrook Vantorel stopped cleanly"), std::string::npos) << readFile(logFile);
    const auto stored = storedVst(home.settingsFile());
    ASSERT_TRUE(stored) << readFile(home.settingsFile());
    EXPECT_EQ(stored->getObject("slot1")->getValue<std::string>("path"), crashing);
}

// A stored plug-in that never returns from its load holds the start-up where nothing else looks: after the
// bound the run names the slot in one error line and starts again in place of itself, and the new run holds
// that slot back with the reason and comes up with the others. A stop asked at any moment of that restart,
// at the error line or at "starting the service again", ends the service cleanly: exit code 0 and no pid
// file left, whichever run takes it. So does a stop asked while the load is under way, well before the
// bound, within ten seconds: the stop cuts the load short, so nothing holds the slot back at the next start.
TEST(VstStartupCrashLive, ASlotWhoseLoadHangsAtStartUpIsHeldBackByANewRunAndAStopAtAnyMomentEndsItCleanly) {
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string hanging = TestPlugin::hangingInEntry();
    ASSERT_TRUE(Poco::File(hanging).exists());
    const std::string hangLine = "VST slot 2: loading '" + hanging + "' at start-up has not returned for ";
    const std::string againLine = "starting the service again in place of this run: loading a plug-in at start-up "
                                  "does not return, and only a new run ends it";
    struct Case {
        const char* what;
        std::string stopAt; // empty: once the new run is ready
        bool heldBack;      // the next start holds the slot back
    };
    const Case cases[] = {{"stop once the new run is ready", "", true},
                          {"stop at the hang's line", hangLine, true},
                          {"stop at starting again", againLine, true},
                          {"stop while the load is under way", "Loading VST plugin into slot 2", false}};
    const auto runCase = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        ServiceHome home(ServiceHome::Audio::Off);
        std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")" << good
                                           << R"("},"slot2":{"path":")" << hanging << R"("},"slot3":{"path":")"
                                           << good << R"("}}})";
        const std::string pidFile = home.programData() + "/vantorel.pid";
        const std::string marker = home.root() + "/data/vst-loading-slot2.json";
        ServiceProcess service(VANTOREL_EXECUTABLE, {"--pidfile=" + pidFile}, home.programData());

        if (!c.stopAt.empty()) {
            ASSERT_TRUE(service.waitForLine(c.stopAt)) << joinLines(service.lines());
            const auto stopped = std::chrono::steady_clock::now();
            service.signal(SIGTERM);
            EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10)) << joinLines(service.lines());
            EXPECT_FALSE(Poco::File(pidFile).exists()) << "the stop left the pid file behind";
            EXPECT_TRUE(hasLine(service.lines(), "Quillbrook Vantorel stopped cleanly")) << joinLines(service.lines());
            if (c.heldBack) {
                EXPECT_NE(readFile(marker).find("loading did not return within 20 s"), std::string::npos)
                    << "the next start must hold the slot back: " << readFile(marker);
            } else {
                EXPECT_FALSE(hasLine(service.lines(), hangLine)) << joinLines(service.lines());
                EXPECT_FALSE(Poco::File(marker).exists()) << "a load the stop cut short holds nothing back";
                EXPECT_EQ(storedVst(home.settingsFile())->getObject("slot2")->getValue<std::string>("path"), hanging);
            }
            return;
        }

        ASSERT_TRUE(service.waitForLine(hangLine)) << joinLines(service.lines());
        ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
        EXPECT_TRUE(hasLine(service.lines(), againLine)) << joinLines(service.lines());
        EXPECT_TRUE(hasLine(service.lines(), "VST slot 2: '" + hanging + "' is held back and not loaded: loading did "
                                             "not return within 20 s at an earlier run"))
            << joinLines(service.lines());
        auto browser = connectWs(home.port(), "/ws");
        sendText(*browser, R"({"type":"vantorel.vst.list.request"})");
        const auto list = readUntil(*browser, "vantorel.vst.list");
        ASSERT_TRUE(list) << joinLines(service.lines());
        const auto slots = list->getArray("slots");
        for (const unsigned loaded : {0u, 2u}) {
            EXPECT_EQ(slots->getObject(loaded)->getValue<std::string>("name"), "Test Gain") << "slot " << loaded + 1;
        }
        EXPECT_EQ(slots->getObject(1)->optValue<std::string>("held_back", ""), "loading did not return within 20 s")
            << compactJson(slots->getObject(1));
        EXPECT_EQ(storedVst(home.settingsFile())->getObject("slot2")->getValue<std::string>("path"), hanging);
        browser->shutdown();
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
        EXPECT_FALSE(Poco::File(pidFile).exists());
    };
    // Each case waits out the same bound with a service of its own: they run side by side.
    std::vector<std::thread> runs;
    for (const Case& c : cases) runs.emplace_back([&runCase, &c] { runCase(c); });
    for (std::thread& run : runs) run.join();
}

// A console run keeps its working folder across a new run in place of itself, whatever that folder is called
// by then: a relative pid file stays relative there, so a run whose start folder was renamed while it ran
// starts again (no "File not found" for the old name, no exit code 70), keeps its pid file in the renamed
// folder and removes it when stopped.
TEST(VstStartupCrashLive, AConsoleRunWithARelativePidFileStartsAgainInPlaceAfterItsStartFolderWasRenamed) {
    ServiceHome home(ServiceHome::Audio::Off);
    std::ofstream(home.settingsFile()) << R"({"vst":{"scan_paths":[],"slot1":{"path":")"
                                       << TestPlugin::hangingInEntry() << R"("}}})";
    vantorel::test::TemporaryFolder parent;
    const std::string startFolder = parent.file("start");
    const std::string renamed = parent.file("renamed");
    Poco::File(startFolder).createDirectories();

    ServiceProcess service(VANTOREL_EXECUTABLE, {"--pidfile=run.pid"}, home.programData(), {}, startFolder);
    ASSERT_TRUE(service.waitForLine("Loading VST plugin into slot 1")) << joinLines(service.lines());
    ASSERT_TRUE(Poco::File(startFolder + "/run.pid").exists());
    Poco::File(startFolder).renameTo(renamed);

    ASSERT_TRUE(service.waitForLine("starting the service again in place of this run"))
        << joinLines(service.lines());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    EXPECT_FALSE(hasLine(service.lines(), "File not found")) << joinLines(service.lines());
    EXPECT_EQ(readFile(renamed + "/run.pid"), std::to_string(service.pid()) + "\n");
    EXPECT_FALSE(Poco::File(startFolder).exists()) << "a folder of the old name was made again";
    // Known by its program's name, not "exe" (what the kernel calls a run started through /proc/self/exe):
    // a stop asked by name (pkill, killall) reaches the new run.
    EXPECT_EQ(readFile("/proc/" + std::to_string(service.pid()) + "/comm"), "vantorel\n");

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    EXPECT_FALSE(Poco::File(renamed + "/run.pid").exists()) << "the stop left the pid file behind";
}

} // namespace vst_startup_crash_live_test
} // namespace
