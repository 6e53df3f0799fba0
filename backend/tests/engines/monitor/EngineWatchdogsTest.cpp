// The xrun and stall watchdogs on a running engine over the scripted back end. The monitor's clock is
// the real steady clock plus a jump the test controls, so an episode's seconds pass at once while the
// scripted streams deliver their blocks.
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"
#include "platform/faults/FaultGuard.h"
#include "support/FakeAudioBackend.h"
#include "support/LogCapture.h"
#include "support/NoMonitorThread.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"
#include "vst/VstLoadMarkers.h"
#include "vst/VstManager.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace engine_watchdogs_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;
using vantorel::test::LogCapture;

namespace {

constexpr int64_t kS = 1'000'000'000;

std::thread noMonitor(VantorelEngine&) { return {}; }

struct WatchdogRig {
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    FakeAudioBackend backend;
    std::unique_ptr<VantorelEngine> engine;
    std::shared_ptr<std::atomic<int64_t>> jump = std::make_shared<std::atomic<int64_t>>(0);

    // `serverPeriod`: the period a server gives every stream (0: none, the frames asked for).
    explicit WatchdogRig(const std::string& asrc = "auto", unsigned int serverPeriod = 0) {
        VantorelEngine::analyserStarter = &noMonitor;
        backend.setApi(AudioApi::Wasapi, table(serverPeriod));
        backend.setTimeScale(4.0);
        EngineConfig record;
        record.api = "wasapi";
        record.asrc = asrc;
        record.realtime = false;
        engine = std::make_unique<VantorelEngine>(record);
        auto offset = jump;
        engine->callbackHooks.clock = [offset] { return steadyClockNs() + offset->load(); };
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    ~WatchdogRig() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    static FakeAudioBackend::ApiTable table(unsigned int serverPeriod) {
        FakeAudioBackend::ApiTable table;
        table.devices = {{"Card (USB)", 2, 2}};
        table.serverPeriod = serverPeriod;
        return table;
    }
    DspState& s() { return *engine->state; }
    void advance(int64_t ns) { jump->fetch_add(ns); }
    // Lets the streams deliver some blocks stamped with the current clock.
    void flow(uint64_t blocks = 8) {
        ASSERT_TRUE(backend.waitForBlocks(backend.blocksDelivered() + blocks, std::chrono::seconds(30)));
    }
};

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

} // namespace

TEST(XrunWatchdogTest, TwentyStatusBlocksOpenAnEpisodeThatRestartsAndCloses) {
    LogCapture log("vantorel.engine");
    WatchdogRig rig;
    rig.flow();
    rig.advance(6 * kS);   // well clear of any earlier restart
    rig.backend.queueStatus(platform::kOutputUnderflow, 20);
    rig.flow(30);
    log.clear();
    rig.engine->analyserCycle();
    const auto afterOpen = log.texts();
    ASSERT_GE(afterOpen.size(), 2u);
    EXPECT_EQ(afterOpen.front(), "VantorelEngine: twenty blocks in a row reported an xrun -- restarting the stream "
                                 "now; if they go on, again after 5, 10, 20, 40 s and then every 60 s");
    EXPECT_EQ(afterOpen.back(), "VantorelEngine: xrun restart #1: the stream is open again; the next restart follows in "
                                "5 s if the xruns go on");
    EXPECT_EQ(rig.s().monitor.resyncCount.load(), 1);
    EXPECT_TRUE(rig.s().monitor.xrunEpisode.active);

    // A second run 1 s later: the restart is not due, the run is noted.
    rig.flow();
    rig.advance(1 * kS);
    rig.backend.queueStatus(platform::kOutputUnderflow, 20);
    rig.flow(30);
    log.clear();
    rig.engine->analyserCycle();
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(rig.s().monitor.resyncCount.load(), 1);

    // Calm for 10 s after that run: the summary, with the underflows counted since the episode opened.
    rig.advance(10 * kS);
    rig.flow();
    rig.engine->analyserCycle();
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(matches(log.texts()[0], R"(VantorelEngine: the xruns have stopped -- the stream has run 10\.0 s without )"
                                        R"(twenty in a row; they went on for \d+\.\d s, 1 restart\(s\), 20 underflow\(s\) )"
                                        R"(and 0 overflow\(s\) counted meanwhile)"))
        << log.texts()[0];
    EXPECT_FALSE(rig.s().monitor.xrunEpisode.active);
}

TEST(XrunWatchdogTest, NoEpisodeWithinFiveSecondsOfARestart) {
    LogCapture log("vantorel.engine");
    WatchdogRig rig;
    rig.flow();
    relaxedStore(rig.s().monitor.lastRestartNs, rig.engine->monitorClockNs() - 4 * kS);
    rig.backend.queueStatus(platform::kOutputUnderflow, 20);
    rig.flow(30);
    log.clear();
    rig.engine->analyserCycle();
    EXPECT_FALSE(rig.s().monitor.xrunEpisode.active);
    EXPECT_TRUE(log.texts().empty());
}

TEST(StallWatchdogTest, PausedCallbacksRestartOnTheScheduleAndTheEpisodeCloses) {
    LogCapture log("vantorel.engine");
    WatchdogRig rig;
    rig.flow();
    rig.backend.setStalled(true);   // returns once a block in flight has landed
    rig.advance(2 * kS);
    log.clear();
    rig.engine->analyserCycle();
    auto texts = log.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_TRUE(matches(texts.front(), R"(VantorelEngine: audio callbacks stopped -- the last one came 2\.\d s ago\. )"
                                       R"(Restarting the stream now; while it stays silent, again after 5, 10, 20, 40 s )"
                                       R"(and then every 60 s)"))
        << texts.front();
    EXPECT_EQ(texts.back(), "VantorelEngine: stall restart #1: the stream is open again; the next restart follows in 5 s "
                            "unless its callbacks come");
    EXPECT_TRUE(rig.s().monitor.stallEpisode.active);

    // Still silent: the next restart comes 5 s later, quietly.
    log.clear();
    rig.advance(5 * kS);
    rig.engine->analyserCycle();
    ASSERT_FALSE(log.texts().empty());
    EXPECT_EQ(log.texts().back(), "VantorelEngine: stall restart #2: the stream is open again; the next restart follows "
                                  "in 10 s unless its callbacks come");
    EXPECT_EQ(rig.s().monitor.resyncCount.load(), 2);

    // Callbacks come again: the episode closes 10 s after they were first seen flowing.
    rig.backend.setStalled(false);
    rig.flow();
    log.clear();
    rig.engine->analyserCycle();
    EXPECT_TRUE(log.texts().empty());
    rig.advance(10 * kS);
    rig.flow();
    rig.engine->analyserCycle();
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(matches(log.texts()[0], R"(VantorelEngine: audio callbacks are back and have run for 10\.0 s -- they )"
                                        R"(had stopped for \d+\.\d s; 2 restart\(s\) of the stream)"))
        << log.texts()[0];
    EXPECT_FALSE(rig.s().monitor.stallEpisode.active);
}

TEST(StallWatchdogTest, SeparateStreamsNameTheSilentCards) {
    LogCapture log("vantorel.engine");
    WatchdogRig rig("on");
    ASSERT_TRUE(rig.s().separateStreams.load());
    rig.flow();
    rig.backend.setStalled(true);
    rig.advance(2 * kS);
    log.clear();
    rig.engine->analyserCycle();
    ASSERT_FALSE(log.texts().empty());
    EXPECT_EQ(log.texts().front().rfind("VantorelEngine: audio callbacks stopped on both cards -- ", 0), 0u)
        << log.texts().front();
}

// The server changes the period of every stream it serves (JACK's buffer size set while the service runs):
// the blocks go on at the period the stream was opened with (the back end cuts or gathers them), so nothing
// is reopened; one line names the old and the new period, and the callbacks' lateness is judged by the
// server's period while it differs. Once with one duplex stream, once with separate streams, both of which
// see the change.
TEST(PeriodWatchTest, ANewServerPeriodIsNamedOnceAndJudgesTheCallbacksLateness) {
    for (const char* asrc : {"auto", "on"}) {
        SCOPED_TRACE(asrc);
        LogCapture log("vantorel.engine");
        WatchdogRig rig(asrc, 256);
        rig.flow();
        ASSERT_EQ(relaxedLoad(rig.s().streamFrames), 256u);
        const std::size_t opened = rig.backend.openedStreams().size();
        log.clear();
        rig.engine->analyserCycle();
        EXPECT_TRUE(log.texts().empty());

        struct Step {
            unsigned int server;
            const char* line;
            uint32_t judgedBy;
        };
        const Step steps[] = {
            {1024, "VantorelEngine: the audio server's period changed from 256 to 1024 frames -- the stream goes on in "
                   "blocks of 256 frames",
             1024},
            {256, "VantorelEngine: the audio server's period changed from 1024 to 256 frames -- the stream goes on in "
                  "blocks of 256 frames",
             0},
        };
        for (const Step& step : steps) {
            rig.backend.setApi(AudioApi::Wasapi, WatchdogRig::table(step.server));
            log.clear();
            rig.engine->analyserCycle();
            rig.engine->analyserCycle();
            ASSERT_EQ(log.texts().size(), 1u);
            EXPECT_EQ(log.texts()[0], step.line);
            EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
            EXPECT_EQ(relaxedLoad(rig.s().serverPeriodFrames), step.judgedBy);
        }
        // Nothing was opened again: the stream runs on.
        EXPECT_EQ(rig.backend.openedStreams().size(), opened);
        EXPECT_TRUE(rig.engine->running.load());
        EXPECT_EQ(rig.s().monitor.resyncCount.load(), 0);
    }
}

TEST(StallWatchdogTest, AStallSuppressesTheXrunEpisode) {
    WatchdogRig rig;
    rig.flow();
    rig.s().monitor.xrunEpisode.active = true;
    relaxedStore(rig.s().xrunRunFlag, true);
    relaxedStore(rig.s().xrunSides, 3);
    rig.backend.setStalled(true);
    rig.advance(2 * kS);
    rig.engine->analyserCycle();
    EXPECT_TRUE(rig.s().monitor.stallEpisode.active);
    EXPECT_FALSE(rig.s().monitor.xrunEpisode.active);
    EXPECT_FALSE(relaxedLoad(rig.s().xrunRunFlag));
    EXPECT_EQ(relaxedLoad(rig.s().xrunSides), 0);
}

TEST(PluginHangWatchdogTest, ABlockThatDoesNotReturnIsHeldBackFromTheNextStartLoggedOnceAndEndsTheRun) {
    const struct {
        const char* name;
        bool markers;
        bool unwritable;  // a folder stands at the marker's temporary name (a full disk)
        bool restarter;
        const char* ending;
    } cases[] = {
        {"as the service runs it", true, false, true,
         "the slot is held back from the next start; the service starts again to bring audio back"},
        {"no marker folder", false, false, true,
         "its marker could not be written, so only the new run holds the slot back; the service starts again to "
         "bring audio back"},
        {"the marker unwritable", true, true, true,
         "its marker could not be written, so only the new run holds the slot back; the service starts again to "
         "bring audio back"},
        {"unwritable and nobody to start a new run", true, true, false,
         "the slot could not be marked to be held back; audio stays stopped until the service starts again"},
        {"nobody to start a new run", true, false, false,
         "the slot is held back from the next start; audio stays stopped until the service starts again"},
    };
    vantorel::test::NoMonitorThread noMonitorThread;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantorel::test::TestPlugin plugin;
        vantorel::test::TemporaryFolder data;
        LogCapture log("vantorel.engine");
        EngineConfig record;
        record.realtime = false;
        VantorelEngine engine(record);
        VstManager& plugins = *engine.vstManager();
        if (c.markers) plugins.setLoadMarkerFolder(data.path());
        if (c.unwritable) Poco::File(VstLoadMarkers(data.path()).fileOf(2) + ".tmp").createDirectories();
        ASSERT_TRUE(plugins.loadPlugin(2, vantorel::test::TestPlugin::withVstPluginMain()));
        std::atomic<int> runsEnded{0};
        if (c.restarter) engine.setProcessRestarter([&runsEnded] { runsEnded.fetch_add(1); });
        EXPECT_FALSE(engine.pluginHangWatchdog());

        plugin.holdBlocks(true);
        std::thread audio([&plugins] {
            platform::FaultGuard::prepareThread();
            std::vector<float> samples(512, 0.25f);
            plugins.processSlot(2, samples.data(), samples.data(), 256, 2);
        });
        // A second inside, then a confirming look: the watchdog acts within a few monitor cycles of that.
        int acted = 0;
        bool seenWhileStuck = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < until && acted < 5) {
            seenWhileStuck = engine.pluginHangWatchdog();
            if (!log.texts().empty()) ++acted; // a few more looks after the line
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::vector<std::string> lines = log.texts();
        plugin.holdBlocks(false);
        audio.join();

        ASSERT_EQ(lines.size(), 1u) << "one line, however long the call stays stuck";
        EXPECT_TRUE(matches(lines[0], "VantorelEngine: VST plugin 'Test Gain' in slot 2 has not returned from "
                                      "processReplacing on the audio thread for [0-9]+\\.[0-9] s -- " +
                                          std::string(c.ending)))
            << lines[0];
        EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
        EXPECT_TRUE(seenWhileStuck) << "the restarting watchdogs stand aside while the call is stuck";
        EXPECT_EQ(runsEnded.load(), c.restarter ? 1 : 0);
        const VstLoadMarkers markers(data.path());
        // The new run is handed the slot whatever the disk took.
        const std::vector<VstHeldBackSlot> handed = plugins.heldBackForNewRun();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].slot, 2);
        EXPECT_EQ(handed[0].path, vantorel::test::TestPlugin::withVstPluginMain());
        EXPECT_EQ(handed[0].reason, "processReplacing did not return on the audio thread");
        if (c.markers && !c.unwritable) {
            EXPECT_EQ(markers.find(2), vantorel::test::TestPlugin::withVstPluginMain());
            EXPECT_EQ(markers.reason(2), "processReplacing did not return on the audio thread");
        } else {
            EXPECT_FALSE(markers.find(2));
        }
        EXPECT_FALSE(plugin.holdTimedOut());
        EXPECT_FALSE(engine.pluginHangWatchdog()) << "the block returned";
    }
}

} // namespace engine_watchdogs_test
} // namespace
