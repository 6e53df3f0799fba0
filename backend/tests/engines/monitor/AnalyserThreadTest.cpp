/*
 * Tests of the engine's monitor side: healthReport's rate-limited log lines, dropoutReport's
 * taking of the callback counters, analyserCycle's period and its closing of stall and xrun
 * episodes, and the analyser thread's death report and its end when the engine is destroyed.
 * MonitorRig swaps the static monitor-thread starter for one that starts nothing and gives the
 * engine a shared atomic clock. Each test then calls the report and cycle methods itself and moves
 * time with advance. The starter is static and shared by every engine, so each test that replaces
 * it puts the saved one back.
 */
#include "engines/host/VantorelEngine.h"
#include "support/FakeAudioBackend.h"
#include "platform/threads/RealtimeThread.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {
namespace analyser_thread_test {
using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

// Nanoseconds, the unit of the engine clock and of every timing field written below.
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// A default-constructed std::thread is not joinable, so the engine gets no monitor thread running
// beside the test.
std::thread noMonitor(VantorelEngine&) { return {}; }

// The engine without its monitor thread and with a synthetic clock: the test runs the cycles itself.
struct MonitorRig {
    // Member initialisers run before the constructor body, so this holds the starter in place
    // before the body replaces it.
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;
    // Starts at 500 s so that times set below it, such as an open one second earlier, stay
    // positive.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(500 * kS);

    MonitorRig() {
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(EngineConfig{});
        auto clock = now;
        // The lambda holds its own copy of the shared pointer rather than the rig, and each call
        // loads the atomic, so an advance shows up on the engine's next clock read.
        engine->callbackHooks.clock = [clock] { return clock->load(); };
    }
    ~MonitorRig() {
        // The engine is destroyed before the starter is restored, so later tests build their
        // engines with the starter this rig found.
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    DspState& s() { return *engine->state; }
    void advance(int64_t ns) { now->fetch_add(ns); }
};

} // namespace

// Three exceptions give one line; the second report sees no change and says nothing; one more
// gives a line with the difference 1 and the running total 4.
TEST(HealthReportTest, CallbackExceptionsAreSummedOncePerChange) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    rig.s().callbackExceptions += 3;
    rig.engine->healthReport();
    rig.engine->healthReport();
    rig.s().callbackExceptions += 1;
    rig.engine->healthReport();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(log.texts()[0], "VantorelEngine: the audio callback threw 3 time(s) since the last report; each such "
                              "block went out silent (total 3)");
    EXPECT_EQ(log.texts()[1], "VantorelEngine: the audio callback threw 1 time(s) since the last report; each such "
                              "block went out silent (total 4)");
}

TEST(HealthReportTest, LibraryReportsShowTheLastTextAndHowManyCame) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    // Five level-1 reports collapse into one warning that shows only the last text and the count;
    // a single level-9 report becomes an error line with no count suffix.
    for (int i = 1; i <= 5; ++i) rig.s().errorSink.report(1, "warning " + std::to_string(i));
    rig.engine->healthReport();
    rig.s().errorSink.report(9, "driver gone");
    rig.engine->healthReport();
    rig.engine->healthReport();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(log.texts()[0], "RtAudio: warning 5 (5 reports since the last log line; the last one is shown)");
    EXPECT_EQ(log.lines()[1].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(log.texts()[1], "RtAudio: driver gone");
}

TEST(HealthReportTest, EveryNewlyElevatedThreadGetsOneLine) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    // A live thread id, so describeThreadPriority returns real text; the input side's id belongs
    // to no thread and is shown as "unknown (thread gone)".
    const uint32_t self = platform::currentThreadId();
    rig.s().outThreadId = self;
    // As the expected lines show, status 2 reads "Pro Audio (Critical)", 0 "unavailable" and 3
    // "RtAudio registered the thread itself".
    rig.s().outMmcssStatus = 2;
    rig.s().outElevations = 1;
    // A thread id no thread of this process has.
    rig.s().inThreadId = 0x7ffffff0u;
    rig.s().inMmcssStatus = 0;
    rig.s().inElevations = 1;
    rig.engine->healthReport();
    // Counts unchanged since the first report, so this second one adds no line.
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 2u);
    // The expected process text follows the process's current class: REALTIME for the realtime
    // class, HIGH otherwise.
    const std::string process =
        platform::currentProcessClass() == platform::ProcessPriorityClass::Realtime ? "REALTIME" : "HIGH";
    EXPECT_EQ(log.texts()[0], "VantorelEngine: audio output callback thread elevated -- thread=" +
                                  platform::describeThreadPriority(self) + ", process=" + process +
                                  ", MMCSS=Pro Audio (Critical) (threadId=" + std::to_string(self) + ")");
    EXPECT_EQ(log.texts()[1], "VantorelEngine: audio input callback thread elevated -- thread=unknown (thread gone), "
                              "process=" + process + ", MMCSS=unavailable (threadId=" + std::to_string(0x7ffffff0u) +
                                  ")");
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_INFORMATION);

    // A second output thread (after a restart) is reported again.
    rig.s().outMmcssStatus = 3;
    // The output elevation count rising from 1 to 2 marks a new thread; the line carries the new
    // status 3.
    rig.s().outElevations = 2;
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 3u);
    EXPECT_NE(log.texts()[2].find("MMCSS=Pro Audio (RtAudio registered the thread itself)"), std::string::npos);
}

// Input samples that are no programme (not finite, or beyond the fault level) come in bursts from a faulty
// source: one warning at once, then at most one a minute, each with the samples summed since the line before.
TEST(HealthReportTest, NonFiniteInputsAreSummedIntoAtMostOneWarningAMinute) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    const auto line = [](int64_t count) {
        return "VantorelEngine: " + std::to_string(count) +
               " input sample(s) that were not finite (NaN or infinity) or lay beyond +60 dBFS replaced by silence "
               "since the last report";
    };
    rig.engine->healthReport();   // nothing counted: nothing said
    EXPECT_TRUE(log.texts().empty());

    // Three samples: a line at once with the count 3.
    rig.s().nonFiniteInputs += 3;
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(log.texts()[0], line(3));

    rig.s().nonFiniteInputs += 2;
    rig.advance(30 * kS);
    rig.engine->healthReport();
    rig.s().nonFiniteInputs += 4;
    // 2 at 30 s plus 4 at one nanosecond short of 60 s stay held; at exactly 60 s after the first
    // line they go out together as 6.
    rig.advance(30 * kS - 1);
    rig.engine->healthReport();
    EXPECT_EQ(log.texts().size(), 1u) << "a second line within the minute";
    rig.advance(1);
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 2u);
    EXPECT_EQ(log.texts()[1], line(6));

    // A quiet minute and more: the next sample is reported at once, and only it.
    rig.advance(5 * 60 * kS);
    // After five quiet minutes a report with nothing new says nothing; the single sample after it
    // is logged at once as 1.
    rig.engine->healthReport();
    EXPECT_EQ(log.texts().size(), 2u);
    rig.s().nonFiniteInputs += 1;
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 3u);
    EXPECT_EQ(log.texts()[2], line(1));
}

// Output samples held at full scale are programme cut there: one warning at once, then at most one a
// minute with the count since the line before; the meters tick counts on its own.
TEST(HealthReportTest, SamplesHeldAtFullScaleAreSummedIntoAtMostOneWarningAMinute) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    const auto line = [](int64_t count) {
        return "VantorelEngine: " + std::to_string(count) +
               " output sample(s) held at digital full scale since the last report -- the programme reached the "
               "output beyond it and was cut there, not limited";
    };
    rig.engine->healthReport();
    EXPECT_TRUE(log.texts().empty());

    // 480 logged at once; 20 at 59 s and 5 at 60 s go out together as 25, and the quiet five
    // minutes after that add no line.
    rig.s().heldAtFullScale += 480;
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(log.texts()[0], line(480));

    rig.s().heldAtFullScale += 20;
    rig.advance(59 * kS);
    rig.engine->healthReport();
    EXPECT_EQ(log.texts().size(), 1u) << "a second line within the minute";
    rig.s().heldAtFullScale += 5;
    rig.advance(1 * kS);
    rig.engine->healthReport();
    ASSERT_EQ(log.texts().size(), 2u);
    EXPECT_EQ(log.texts()[1], line(25));
    rig.advance(5 * 60 * kS);
    rig.engine->healthReport();
    EXPECT_EQ(log.texts().size(), 2u);
}

TEST(DropoutThroughTheEngineTest, TakesTheCallbackCountersAndWritesOneLine) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    DspState& s = rig.s();
    // 256 frames is the stream block that the expected line gives as 5.3 ms.
    s.streamFrames = 256;
    // Events of the first 2 s after the open are dropped, not kept for later.
    s.streamOpenNs = rig.now->load() - 1 * kS;
    s.outputUnderflows = 40;
    // One second after the open, so the 40 underflows become the baseline and no dropout is
    // opened.
    rig.engine->dropoutReport();
    EXPECT_FALSE(s.monitor.dropoutLog.open);
    rig.advance(1200 * kMs);
    // 2.2 s after the open: 43 - 40 = 3 new underflows and 2 + 2 = 4 late blocks. The report takes
    // the counters, which the checks below see reset to zero.
    s.outputUnderflows = 43;
    s.lateOut += 2;
    s.lateIn += 2;
    s.maxGapOutNs = 40 * kMs;
    s.maxGapInNs = 20 * kMs;
    s.maxProcessNs = 5 * kMs;
    rig.engine->dropoutReport();
    EXPECT_EQ(s.lateOut.load(), 0);
    EXPECT_EQ(s.maxGapOutNs, 0);
    EXPECT_EQ(s.maxProcessNs, 0);
    rig.advance(500 * kMs);
    // Half a second after the event no line has been written yet; by two seconds after it exactly
    // one has.
    rig.engine->dropoutReport();
    EXPECT_TRUE(log.texts().empty());
    rig.advance(1500 * kMs);
    rig.engine->dropoutReport();
    ASSERT_EQ(log.texts().size(), 1u);
    const std::regex line(R"(VantorelEngine: audio dropout at \d\d:\d\d:\d\d\.\d\d\d: 3 output underflow\(s\), 4 late )"
                          R"(block\(s\) -- the audio thread waited up to 40 ms for a block of 5\.3 ms; the slowest )"
                          R"(block took 5\.0 ms to process -- the chain itself is too slow for this block size)");
    EXPECT_TRUE(std::regex_match(log.texts()[0], line)) << log.texts()[0];
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
}

TEST(DropoutThroughTheEngineTest, ResetTotalsCountAsNewEvents) {
    MonitorRig rig;
    DspState& s = rig.s();
    s.streamOpenNs = rig.now->load() - 1 * kS;
    s.inputOverflows = 50;
    rig.engine->dropoutReport();   // within 2 s of the open: taken, not counted
    rig.advance(1200 * kMs);
    // A total below the last one taken (2 after 50) counts whole, as 2 new overflows, not as a
    // negative difference.
    s.inputOverflows = 2;          // a device request reset the totals
    rig.engine->dropoutReport();
    EXPECT_TRUE(s.monitor.dropoutLog.open);
    EXPECT_EQ(s.monitor.dropoutLog.overflows, 2u);
}

TEST(AnalyserCycleTest, PeriodFollowsTheClients) {
    MonitorRig rig;
    // 50 ms when no client test is installed or it returns true, 200 ms when it returns false.
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(50));   // no client test installed
    bool clients = false;
    rig.engine->setHasClients([&clients] { return clients; });
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(200));
    clients = true;
    EXPECT_EQ(rig.engine->analyserCycle(), std::chrono::milliseconds(50));
}

TEST(AnalyserCycleTest, EpisodesEndQuietlyOnceStoppedAndUnwantedForASecond) {
    LogCapture log("vantorel.engine");
    MonitorRig rig;
    DspState& s = rig.s();
    s.monitor.stallEpisode.active = true;
    // Reset to 5 once the episode ends quietly, as checked at the end.
    s.monitor.stallEpisode.backoffS = 20;
    s.monitor.xrunEpisode.active = true;

    // Stopped but still wanted (a failed restart waiting for the start retry): both stay open.
    s.wantRunning = true;
    // Ten cycles over two seconds while still wanted: the idle time never starts, so neither
    // episode closes.
    for (int i = 0; i < 10; ++i) {
        rig.engine->analyserCycle();
        rig.advance(200 * kMs);
    }
    EXPECT_TRUE(s.monitor.stallEpisode.active);
    EXPECT_TRUE(s.monitor.xrunEpisode.active);
    EXPECT_EQ(s.monitor.stallEpisode.idleSince, 0);

    s.wantRunning = false;
    const int64_t first = rig.now->load();
    rig.engine->analyserCycle();
    EXPECT_EQ(s.monitor.stallEpisode.idleSince, first);
    // One nanosecond short of a second idle keeps the episode open; a full second closes both,
    // without a log line.
    rig.advance(kS - 1);
    rig.engine->analyserCycle();
    EXPECT_TRUE(s.monitor.stallEpisode.active);
    rig.advance(1);
    rig.engine->analyserCycle();
    EXPECT_FALSE(s.monitor.stallEpisode.active);
    EXPECT_FALSE(s.monitor.xrunEpisode.active);
    EXPECT_EQ(s.monitor.stallEpisode.backoffS, 5);
    EXPECT_EQ(s.monitor.stallEpisode.idleSince, 0);
    EXPECT_TRUE(log.texts().empty());
}

TEST(AnalyserThreadTest, DeathIsReportedOnceThroughTheThreadGuard) {
    LogCapture threads("vantorel.thread");
    MonitorRig rig;
    // The client test runs inside the thread's first cycle and throws; the thread guard catches
    // it, so join returns and exactly one fatal line appears on the thread logger.
    rig.engine->setHasClients([]() -> bool { throw std::runtime_error("client table torn"); });
    std::thread monitor(&VantorelEngine::analyserThread, rig.engine.get());
    monitor.join();
    ASSERT_EQ(threads.lines().size(), 1u);
    EXPECT_EQ(threads.lines()[0].priority, Poco::Message::PRIO_FATAL);
    EXPECT_NE(threads.texts()[0].find("thread 'analyser' died of an unhandled exception: client table torn"),
              std::string::npos)
        << threads.texts()[0];
}

namespace {

// What the real monitor thread did: started, and ended with its body returning.
struct MonitorTrace {
    // Atomic because the monitor thread writes these while the test thread polls them.
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
};
// Set by the test before the engine is built; tracedMonitor receives only the engine, so the trace
// reaches it through this pointer.
MonitorTrace* monitorTrace = nullptr;

std::thread tracedMonitor(VantorelEngine& engine) {
    MonitorTrace* trace = monitorTrace;
    // The engine is captured by reference; the test below checks that its destructor has ended
    // this thread before it returns.
    return std::thread([&engine, trace] {
        trace->started.store(true);
        engine.analyserThread();
        trace->ended.store(true);
    });
}

} // namespace

TEST(AnalyserThreadTest, DestroyingTheEngineEndsTheMonitor) {
    // The real monitor thread, ended and joined by the destructor within a cycle or two: the destruction
    // runs on a thread of its own so that a monitor that never ends fails the test instead of hanging it.
    auto trace = std::make_shared<MonitorTrace>();
    monitorTrace = trace.get();
    const VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    // Restored right after construction, so only this engine gets the traced monitor.
    VantorelEngine::analyserStarter = &tracedMonitor;
    auto engine = std::make_shared<VantorelEngine>(EngineConfig{});
    VantorelEngine::analyserStarter = saved;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!trace->started.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(trace->started.load()) << "the monitor thread did not start within 10 s";

    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto endedAtReturn = std::make_shared<std::atomic<bool>>(false);
    // The detached thread holds the only engine reference, and trace and both flags are shared
    // pointers, so they stay valid even if the test gives up after 10 s and returns first.
    std::thread([engine = std::move(engine), trace, destroyed, endedAtReturn]() mutable {
        engine.reset();
        // Read as soon as reset returns: true only if the destructor waited for the monitor body
        // to return.
        endedAtReturn->store(trace->ended.load());
        destroyed->store(true);
    }).detach();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!destroyed->load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(destroyed->load()) << "destroying the engine did not end its monitor within 10 s";
    EXPECT_TRUE(endedAtReturn->load()) << "the destructor returned before the monitor thread had ended";
}

} // namespace analyser_thread_test
} // namespace
