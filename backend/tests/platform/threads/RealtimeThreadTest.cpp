// Real-time set-up of audio threads on Linux: the priority texts, the process class over every thread,
// the status of the real-time scheduling step (scripted and on this machine) and the read-back.
#include "platform/threads/RealtimeThread.h"

#include "support/BoundedWait.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {
namespace realtime_thread_test {
using namespace vantorel::platform;

namespace {

// A process of three threads (1 the first, 100 the caller, 101 another; a test may add more) whose scheduler grants what the
// test says and records what was asked.
class ScriptedScheduler final : public SchedulerCalls {
public:
    // Read back by currentPolicy; only a granted setCurrentFifo changes it, so a refused priority
    // leaves the next attempt still seeing SCHED_OTHER.
    int policy = SCHED_OTHER;
    std::set<int> fifoGranted;          // SCHED_FIFO priorities that are granted
    int limit = 0;                       // RLIMIT_RTPRIO
    int lowestNiceAllowed = -20;         // nice values below this are refused
    // Keyed by thread id: processThreads lists these keys, so adding an entry adds a thread, and
    // threadNice returns nullopt for any id not here, which the read-back reports as a gone
    // thread.
    std::map<int32_t, int> nices{{1, 0}, {100, 0}, {101, 0}};
    std::set<int32_t> lowered;           // threads that put themselves below normal

    // Every priority asked, in order and whether granted or not; the status cases compare this
    // whole sequence.
    std::vector<int> fifoAsked;
    // Every nice change asked, refused ones included, so a test can tell "not touched" from
    // "touched but refused".
    std::vector<std::pair<int32_t, int>> niceCalls;

    // The caller is always 100, so an audio-thread set-up must show up as calls on 100 only.
    int32_t currentThreadId() override { return 100; }
    int currentPolicy() override { return policy; }
    bool setCurrentFifo(int priority) override {
        fifoAsked.push_back(priority);
        if (fifoGranted.count(priority) == 0) return false;
        policy = SCHED_FIFO;
        return true;
    }
    int rtPriorityLimit() override { return limit; }
    bool setThreadNice(int32_t id, int nice) override {
        niceCalls.emplace_back(id, nice);
        // A refusal is decided before storing, so a refused thread keeps its previous nice.
        if (nice < lowestNiceAllowed) return false;
        nices[id] = nice;
        return true;
    }
    std::optional<int> threadNice(int32_t id) override {
        auto it = nices.find(id);
        if (it == nices.end()) return std::nullopt;
        return it->second;
    }
    std::vector<int32_t> processThreads() override {
        std::vector<int32_t> ids;
        // std::map iteration gives the ids in ascending order.
        for (const auto& [id, nice] : nices) ids.push_back(id);
        return ids;
    }
    int32_t mainThreadId() override { return 1; }
    bool belowNormal(int32_t id) override { return lowered.count(id) != 0; }
};

// The kernel's thread id, not the pthread handle: this is the id setpriority and
// describeThreadPriority take.
int32_t osThreadId() {
    return static_cast<int32_t>(::syscall(SYS_gettid));
}

// Runs `body` on a fresh thread (whose scheduling dies with it) and waits for it.
template <typename Body>
void onFreshThread(Body body) {
    // Joined before returning, so anything the body wrote through references is visible to the
    // caller afterwards.
    std::thread thread(body);
    thread.join();
}

// Puts every thread of the test process back to nice 0 (always allowed: it lowers the priority).
struct RestoreNormalClass {
    // Runs on scope exit, also when an ASSERT or skip leaves the test early, so later tests start
    // from nice 0.
    ~RestoreNormalClass() { setProcessClass(ProcessPriorityClass::Normal); }
};

} // namespace

TEST(RealtimeThreadTest, PriorityTextsMapToNiceValuesAndBack) {
    struct Case {
        const char* text;
        ThreadPriorityLevel level;
        int nice;
        const char* name;
    };
    // Empty, unknown and space-separated texts all fall back to TimeCritical, while case does not
    // matter ("HIGHEST", "Above_Normal"); each row is checked from text to level, level to nice,
    // nice back to level, and level to name.
    const Case cases[] = {
        {"time_critical", ThreadPriorityLevel::TimeCritical, -20, "TIME_CRITICAL"},
        {"", ThreadPriorityLevel::TimeCritical, -20, "TIME_CRITICAL"},
        {"bogus", ThreadPriorityLevel::TimeCritical, -20, "TIME_CRITICAL"},
        {"HIGHEST", ThreadPriorityLevel::Highest, -15, "HIGHEST"},
        {"Above_Normal", ThreadPriorityLevel::AboveNormal, -10, "ABOVE_NORMAL"},
        {"normal", ThreadPriorityLevel::Normal, 0, "NORMAL"},
        {"above normal", ThreadPriorityLevel::TimeCritical, -20, "TIME_CRITICAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseThreadPriority(c.text), c.level);
        EXPECT_EQ(niceOfLevel(c.level), c.nice);
        EXPECT_EQ(levelOfNice(c.nice), c.level);
        EXPECT_STREQ(levelName(c.level), c.name);
    }
    // Nice values in no row of the table have no level.
    EXPECT_EQ(levelOfNice(-5), std::nullopt);
    EXPECT_EQ(levelOfNice(19), std::nullopt);

    EXPECT_TRUE(wantsRealtimeClass("RealTime"));
    EXPECT_FALSE(wantsRealtimeClass("high"));
    // Case is ignored but a trailing space is not: "realtime " asks for no real-time class.
    EXPECT_FALSE(wantsRealtimeClass("realtime "));
    EXPECT_EQ(niceOfClass(ProcessPriorityClass::Realtime), -20);
    EXPECT_EQ(niceOfClass(ProcessPriorityClass::High), -10);
    EXPECT_EQ(classOfNice(-20), ProcessPriorityClass::Realtime);
    EXPECT_EQ(classOfNice(-10), ProcessPriorityClass::High);
    // -15 is a thread level but no class value, so it reads as Normal.
    EXPECT_EQ(classOfNice(-15), ProcessPriorityClass::Normal);
}

TEST(RealtimeThreadTest, StatusFollowsWhatTheSchedulerGrants) {
    struct Case {
        // Each row holds the policy the thread is on before the call, the FIFO priorities the
        // scheduler accepts, the RLIMIT_RTPRIO value, the status expected and the exact order of
        // priorities asked.
        const char* what;
        int policyOnEntry;
        std::set<int> granted;
        int limit;
        int32_t status;
        std::vector<int> asked;
    };
    // The asked lists trace the fallback: 70, then 50, then a third try below 50 only when the
    // limit allows one (limit 20 asks 20 and reports Lowered, limit 99 asks 49, limit 0 stops
    // after 50); a thread already on FIFO or RR is asked nothing.
    const Case cases[] = {
        {"already SCHED_FIFO", SCHED_FIFO, {70}, 99, kElevationAlreadyInTask, {}},
        {"already SCHED_RR", SCHED_RR, {70}, 99, kElevationAlreadyInTask, {}},
        {"Pro Audio priority granted", SCHED_OTHER, {70, 50}, 99, kElevationCritical, {70}},
        {"only the Audio priority", SCHED_OTHER, {50}, 60, kElevationCritical, {70, 50}},
        {"only below the asked priority", SCHED_OTHER, {20}, 20, kElevationLowered, {70, 50, 20}},
        {"limit above the fallback, lowered refused", SCHED_OTHER, {}, 99, kElevationNoTask, {70, 50, 49}},
        {"no real-time scheduling at all", SCHED_OTHER, {}, 0, kElevationNoTask, {70, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scheduler per row, so no grant or policy carries over.
        ScriptedScheduler calls;
        calls.policy = c.policyOnEntry;
        calls.fifoGranted = c.granted;
        calls.limit = c.limit;
        EXPECT_EQ(elevateAudioThread("time_critical", calls), c.status);
        EXPECT_EQ(calls.fifoAsked, c.asked);
    }
}

TEST(RealtimeThreadTest, ProcessClassGoesToEveryThreadButAMonitorAndRealtimeFallsBackToHigh) {
    struct Case {
        const char* processPriority;
        int niceBefore;
        int lowestNiceAllowed;
        int threadsAfter;   // nice of threads 1, 100 and 101
        bool anyCall;       // whether any thread was touched at all
    };
    // Rows: a refused -20 falls back to -10, and with -10 refused too every thread stays at 0
    // though calls were made; an empty text means High; a process already at the wanted class is
    // not touched; -20 with "high" is lowered to -10.
    const Case cases[] = {
        {"RealTime", 0, -20, -20, true},
        {"realtime", 0, -10, -10, true},    // refused: HIGH instead
        {"realtime", 0, 0, 0, true},        // HIGH refused too: nothing changes
        {"high", 0, -20, -10, true},
        {"", 0, -20, -10, true},
        {"high", -10, -20, -10, false},     // already HIGH
        {"realtime", -20, -20, -20, false}, // already REALTIME
        {"high", -20, -20, -10, true},      // lowered to the wanted class
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.processPriority) + " from " + std::to_string(c.niceBefore));
        ScriptedScheduler calls;
        // Thread 102 at nice 5, listed as lowered, plays a monitor that put itself below normal.
        calls.nices = {{1, c.niceBefore}, {100, c.niceBefore}, {101, c.niceBefore}, {102, 5}};
        calls.lowered = {102};
        calls.lowestNiceAllowed = c.lowestNiceAllowed;
        applyProcessPriority(c.processPriority, calls);
        for (const int32_t id : {1, 100, 101}) EXPECT_EQ(calls.nices[id], c.threadsAfter) << id;
        // The monitor stays below normal whatever the class.
        EXPECT_EQ(calls.nices[102], 5);
        for (const auto& [id, nice] : calls.niceCalls) EXPECT_NE(id, 102);
        // True exactly when at least one setThreadNice call was made, on any thread.
        EXPECT_EQ(!calls.niceCalls.empty(), c.anyCall);
    }
}

TEST(RealtimeThreadTest, AudioThreadSetUpTouchesOnlyItsOwnThreadAndARefusalIsIgnored) {
    struct Case {
        const char* threadPriority;
        int lowestNiceAllowed;
        int callerNice;
    };
    // Empty text gives -20 like time_critical; with -20 refused the caller stays at 0 and the
    // status is still Critical, because the FIFO step at 70 was granted.
    const Case cases[] = {
        {"Above_Normal", -20, -10}, {"", -20, -20}, {"HIGHEST", -20, -15},
        {"normal", -20, 0},         {"time_critical", -10, 0},   // refused: the thread keeps its value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threadPriority);
        ScriptedScheduler calls;
        calls.fifoGranted = {70};
        calls.lowestNiceAllowed = c.lowestNiceAllowed;
        EXPECT_EQ(elevateAudioThread(c.threadPriority, calls), kElevationCritical);
        EXPECT_EQ(calls.nices[100], c.callerNice);
        // The process class is not the audio thread's business: no other thread is touched.
        ASSERT_EQ(calls.niceCalls.size(), 1u);
        EXPECT_EQ(calls.niceCalls[0].first, 100);
        EXPECT_EQ(calls.nices[1], 0);
        EXPECT_EQ(calls.nices[101], 0);
    }
}

TEST(RealtimeThreadTest, ReadBackUsesTheSameTableInReverse) {
    ScriptedScheduler calls;
    // Thread 1, the scripted main thread, sits at -10, which classOfNice maps to High; ids 11 and
    // 12 hold values in no table row.
    calls.nices = {{1, -10}, {7, -20}, {8, -15}, {9, -10}, {10, 0}, {11, 5}, {12, -3}};
    EXPECT_EQ(describeThreadPriority(7, calls), "TIME_CRITICAL (-20)");
    EXPECT_EQ(describeThreadPriority(8, calls), "HIGHEST (-15)");
    EXPECT_EQ(describeThreadPriority(9, calls), "ABOVE_NORMAL (-10)");
    EXPECT_EQ(describeThreadPriority(10, calls), "NORMAL (0)");
    EXPECT_EQ(describeThreadPriority(11, calls), "LEVEL 5");
    EXPECT_EQ(describeThreadPriority(12, calls), "LEVEL -3");
    // Id 99 is not in the map, so threadNice returns nullopt.
    EXPECT_EQ(describeThreadPriority(99, calls), "unknown (thread gone)");
    EXPECT_EQ(currentProcessClass(calls), ProcessPriorityClass::High);
}

// On this machine: whatever the scheduler grants, the status says what the thread really got.
TEST(RealtimeThreadTest, RealThreadStatusMatchesItsScheduling) {
    // A fresh thread would start real-time too and land in the default branch instead of a real
    // outcome.
    if (::sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "the test runner itself is real-time";
    RestoreNormalClass restore;
    int32_t status = -1;
    int policy = -1;
    int priority = -1;
    std::string described;
    onFreshThread([&] {
        // The overload without a scheduler argument acts on the real thread.
        status = elevateAudioThread("highest");
        policy = ::sched_getscheduler(0);
        sched_param param{};
        ::sched_getparam(0, &param);
        priority = param.sched_priority;
        described = describeThreadPriority(static_cast<uint32_t>(osThreadId()));
    });
    // Critical means FIFO at one of the two audio priorities, Lowered means FIFO below the Audio
    // one, NoTask means the thread stayed time-sharing.
    switch (status) {
    case kElevationCritical:
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_TRUE(priority == kProAudioFifoPriority || priority == kAudioFifoPriority) << priority;
        break;
    case kElevationLowered:
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_LT(priority, kAudioFifoPriority);
        break;
    case kElevationNoTask:
        EXPECT_EQ(policy, SCHED_OTHER);
        break;
    default:
        ADD_FAILURE() << "a fresh time-sharing thread reported status " << status;
    }
    // Privileged, the level is granted; the process class is left alone either way.
    if (::getuid() == 0) {
        EXPECT_EQ(described, "HIGHEST (-15)");
        EXPECT_EQ(status, kElevationCritical);
    }
    // elevateAudioThread touched only its own thread, so the process class is still Normal.
    EXPECT_EQ(currentProcessClass(), ProcessPriorityClass::Normal);
}

TEST(RealtimeThreadTest, RealThreadAlreadyRealtimeReportsThreeAndKeepsItsPriority) {
    RestoreNormalClass restore;
    bool granted = false;
    int32_t status = -1;
    int priority = -1;
    onFreshThread([&] {
        sched_param param{};
        // A low FIFO priority that the call must keep rather than replace with an audio priority.
        param.sched_priority = 10;
        granted = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
        if (!granted) return;
        status = elevateAudioThread("normal");
        ::sched_getparam(0, &param);
        priority = param.sched_priority;
    });
    // The skip is decided here, after the join, because GTEST_SKIP inside the lambda would only
    // return from the lambda.
    if (!granted) GTEST_SKIP() << "SCHED_FIFO is not allowed here";
    EXPECT_EQ(status, kElevationAlreadyInTask);
    EXPECT_EQ(priority, 10);
}

TEST(RealtimeThreadTest, ProcessClassReachesEveryRealThreadAndReadsBack) {
    RestoreNormalClass restore;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::vector<int32_t> ids;
    std::vector<std::thread> threads;
    // Each thread records its kernel id under the mutex and then sleeps until released, so all
    // three are alive while the class is applied.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            ids.push_back(osThreadId());
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until all three ids are in, so the class change must reach threads that exist at
        // that moment.
        cv.wait(lock, [&] { return ids.size() == 3; });
    }
    // Raising the class can be refused without privilege; the checks then wait for the skip at the
    // end.
    const bool set = setProcessClass(ProcessPriorityClass::High);
    if (set) {
        for (const int32_t id : ids) EXPECT_EQ(systemScheduler().threadNice(id), -10) << id;
        EXPECT_EQ(systemScheduler().threadNice(osThreadId()), -10);
        EXPECT_EQ(currentProcessClass(), ProcessPriorityClass::High);
        // Nice -10 of a single thread reads back through the thread table as ABOVE_NORMAL.
        EXPECT_EQ(describeThreadPriority(static_cast<uint32_t>(ids[0])), "ABOVE_NORMAL (-10)");
    }
    EXPECT_TRUE(setProcessClass(ProcessPriorityClass::Normal));
    for (const int32_t id : ids) EXPECT_EQ(systemScheduler().threadNice(id), 0) << id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    // An ended thread is no longer ours to read. The kernel may still list a joined thread for a moment
    // while it finishes exiting, so this is waited for (bounded).
    EXPECT_TRUE(vantorel::test::waitBounded(
        [&] { return describeThreadPriority(static_cast<uint32_t>(ids[0])) == "unknown (thread gone)"; }))
        << describeThreadPriority(static_cast<uint32_t>(ids[0]));
    // Id 0 is no thread and reads as gone.
    EXPECT_EQ(describeThreadPriority(0), "unknown (thread gone)");
    // Skipped only at the end, so the return to Normal, the joins and the gone-thread checks still
    // run unprivileged.
    if (!set) GTEST_SKIP() << "raising the priority is not allowed here";
}

// A monitor thread that lowered itself keeps its place below normal when the class is raised, and is
// forgotten when it ends (its id may be reused).
TEST(RealtimeThreadTest, RealMonitorStaysBelowNormalUnderTheProcessClass) {
    RestoreNormalClass restore;
    std::mutex mutex;
    std::condition_variable cv;
    bool lowered = false;
    bool release = false;
    int32_t monitor = 0;
    std::thread thread([&] {
        // Lowered before its id is published, so the main thread only sees it once below normal.
        lowerCurrentThreadPriority();
        std::unique_lock<std::mutex> lock(mutex);
        monitor = osThreadId();
        lowered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lowered; })) << "monitor never started";
    }
    // The lowered thread is recorded as below normal by its id.
    EXPECT_TRUE(isBelowNormalThread(monitor));
    const bool set = setProcessClass(ProcessPriorityClass::High);
    // Checked whether or not the raise succeeded: the monitor's nice 5 is never pulled up to the
    // class.
    EXPECT_EQ(systemScheduler().threadNice(monitor), 5);
    if (set) {
        EXPECT_EQ(systemScheduler().threadNice(osThreadId()), -10);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    thread.join();
    // After the join the id is no longer counted as below normal, since a new thread may reuse it.
    EXPECT_FALSE(isBelowNormalThread(monitor));
}

TEST(RealtimeThreadTest, AnyOtherNiceValueReadsBackAsLevel) {
    std::string described;
    onFreshThread([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(osThreadId()), 5);
        described = describeThreadPriority(static_cast<uint32_t>(osThreadId()));
    });
    EXPECT_EQ(described, "LEVEL 5");
}

} // namespace realtime_thread_test
} // namespace
