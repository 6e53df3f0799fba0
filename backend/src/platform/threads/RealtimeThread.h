#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// The one place that maps the configured priorities onto Linux: the real-time set-up of audio callback
// threads, the lowered priority of the monitor thread, the process class, and the read-back the
// reports use.
//
// The configuration speaks of a process priority class, a thread priority level and a real-time
// scheduler task; on Linux these become, in one mapping used everywhere:
// - thread priority level: the calling thread's nice value (TIME_CRITICAL -20, HIGHEST -15,
//   ABOVE_NORMAL -10, NORMAL 0);
// - process priority class: a nice value given to every thread of the process (REALTIME -20, HIGH -10),
//   because Linux keeps the nice value per thread;
// - the real-time task: SCHED_FIFO, at priority 70 for the "Pro Audio" task and 50 for its "Audio"
//   fallback.

enum class ThreadPriorityLevel : int32_t { Normal = 0, AboveNormal = 1, Highest = 2, TimeCritical = 3 };
enum class ProcessPriorityClass : int32_t { Normal = 0, High = 1, Realtime = 2 };

// Outcome of elevateAudioThread, kept per callback side for the health report.
enum ElevationStatus : int32_t {
    kElevationNoTask = 0,          // no real-time scheduling
    kElevationLowered = 1,         // SCHED_FIFO, but only below the asked priority (RLIMIT_RTPRIO)
    kElevationCritical = 2,        // SCHED_FIFO at the asked priority
    kElevationAlreadyInTask = 3,   // the thread was real-time already (the audio library's own set-up)
};

inline constexpr int kProAudioFifoPriority = 70;
inline constexpr int kAudioFifoPriority = 50;

// "highest", "above_normal", "normal" (ASCII letter case ignored); anything else, the empty text
// included, is TIME_CRITICAL.
ThreadPriorityLevel parseThreadPriority(std::string_view text) noexcept;
// True for "realtime" in any ASCII letter case.
bool wantsRealtimeClass(std::string_view processPriority) noexcept;

int niceOfLevel(ThreadPriorityLevel level) noexcept;
int niceOfClass(ProcessPriorityClass cls) noexcept;
// The reverse mapping: the level whose nice value this is, if any.
std::optional<ThreadPriorityLevel> levelOfNice(int nice) noexcept;
// REALTIME for -20, HIGH for -10, Normal for anything else.
ProcessPriorityClass classOfNice(int nice) noexcept;
// "TIME_CRITICAL", "HIGHEST", "ABOVE_NORMAL", "NORMAL".
const char* levelName(ThreadPriorityLevel level) noexcept;

// The operating-system calls the set-up makes, behind an interface so that every outcome (refused,
// lowered, already real-time) can be tested on a machine that grants everything.
class SchedulerCalls {
public:
    virtual ~SchedulerCalls() = default;
    virtual int32_t currentThreadId() = 0;
    // The calling thread's policy (SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...), -1 when unreadable.
    virtual int currentPolicy() = 0;
    // Switches the calling thread to SCHED_FIFO at `priority`; false when refused.
    virtual bool setCurrentFifo(int priority) = 0;
    // The highest SCHED_FIFO priority an unprivileged thread may take (the RLIMIT_RTPRIO soft limit).
    virtual int rtPriorityLimit() = 0;
    // Sets the nice value of one thread of this process; false when refused. A thread that has ended
    // meanwhile counts as done.
    virtual bool setThreadNice(int32_t threadId, int nice) = 0;
    // The nice value of one thread of this process; none when the thread is gone.
    virtual std::optional<int> threadNice(int32_t threadId) = 0;
    // The ids of every thread of this process now.
    virtual std::vector<int32_t> processThreads() = 0;
    // The id of the process's first thread, whose nice value stands for the process class.
    virtual int32_t mainThreadId() = 0;
    // Whether a thread has put itself below normal (a monitor); the process class leaves such threads
    // where they are.
    virtual bool belowNormal(int32_t threadId);
};

// The real calls on this machine.
SchedulerCalls& systemScheduler();

// The calling thread's id (the kernel's thread id).
uint32_t currentThreadId() noexcept;

// The process class as it is now: the class of the first thread's nice value.
ProcessPriorityClass currentProcessClass(SchedulerCalls& calls = systemScheduler());
// Gives every thread of the process the class's nice value, except the threads that put themselves below
// normal; false when any thread refused it.
bool setProcessClass(ProcessPriorityClass cls, SchedulerCalls& calls = systemScheduler());
// Sets the process class as the configuration asks: REALTIME for "realtime", else HIGH; a refused
// REALTIME falls back to HIGH, a refused HIGH changes nothing. Nothing is done when the class is already
// the wanted one.
void applyProcessPriority(std::string_view processPriority, SchedulerCalls& calls = systemScheduler());

// The real-time set-up of the calling audio thread, touching that thread only: its own priority level (a
// refusal is ignored), then real-time scheduling ("Pro Audio" priority, else the "Audio" priority, else
// the highest the limit allows). Returns an ElevationStatus. Never throws, allocates nothing and reads
// no file; nothing here can fail the stream. The process class is applyProcessPriority's, on a control
// thread.
int32_t elevateAudioThread(std::string_view threadPriority, SchedulerCalls& calls = systemScheduler()) noexcept;

// Asks the system to stay awake while audio runs. Linux has no per-thread request for this; the call is
// kept so that every path of the set-up makes it, and it does nothing.
void keepSystemAwake() noexcept;

// Gives the calling thread a lower scheduling priority than normal (a positive nice value of its own),
// for monitors that must never compete with the audio threads. Failure changes nothing. The thread is
// remembered as below normal until it ends, so that a process priority class set later leaves it there.
void lowerCurrentThreadPriority() noexcept;

// Whether the thread of this id has lowered itself through lowerCurrentThreadPriority and still runs.
bool isBelowNormalThread(int32_t threadId) noexcept;

// Read-back of one thread's priority level for reports: "TIME_CRITICAL (-20)", "HIGHEST (-15)",
// "ABOVE_NORMAL (-10)", "NORMAL (0)", "LEVEL <nice>" for any other nice value, and
// "unknown (thread gone)" when the thread no longer belongs to this process.
std::string describeThreadPriority(uint32_t threadId, SchedulerCalls& calls = systemScheduler());

} // namespace vantorel::platform
