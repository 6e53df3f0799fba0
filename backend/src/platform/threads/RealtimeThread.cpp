#include "platform/threads/RealtimeThread.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantorel::platform {

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// SCHED_RESET_ON_FORK may be or-ed into the policy the kernel reports.
#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

class LinuxScheduler final : public SchedulerCalls {
public:
    int32_t currentThreadId() override { return static_cast<int32_t>(::syscall(SYS_gettid)); }

    int currentPolicy() override {
        const int policy = ::sched_getscheduler(0);
        return policy < 0 ? -1 : (policy & ~SCHED_RESET_ON_FORK);
    }

    bool setCurrentFifo(int priority) override {
        sched_param param{};
        param.sched_priority = priority;
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
    }

    int rtPriorityLimit() override {
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
        if (limit.rlim_cur == RLIM_INFINITY) return 99;
        return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
    }

    bool setThreadNice(int32_t threadId, int nice) override {
        // With PRIO_PROCESS and a thread id, Linux changes that one thread only.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0) return true;
        return errno == ESRCH;
    }

    std::optional<int> threadNice(int32_t threadId) override {
        // Read through /proc/self/task so that a thread id the kernel has given to another process since
        // our thread ended is never mistaken for ours.
        if (threadId <= 0) return std::nullopt;
        std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/stat");
        std::string line;
        if (!file || !std::getline(file, line)) return std::nullopt;
        // The command name may hold blanks and parentheses; the fields after it start behind the last ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        // Fields from the state (third of the line) on; the nice value is the nineteenth of the line.
        for (int index = 3; index <= 19; ++index) {
            if (!(fields >> field)) return std::nullopt;
        }
        char* end = nullptr;
        const long value = std::strtol(field.c_str(), &end, 10);
        if (end == field.c_str() || *end != '\0') return std::nullopt;
        return static_cast<int>(value);
    }

    std::vector<int32_t> processThreads() override {
        std::vector<int32_t> ids;
        DIR* dir = ::opendir("/proc/self/task");
        if (dir == nullptr) {
            ids.push_back(currentThreadId());
            return ids;
        }
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long id = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<int32_t>(id));
        }
        ::closedir(dir);
        return ids;
    }

    int32_t mainThreadId() override { return static_cast<int32_t>(::getpid()); }
};

} // namespace

ThreadPriorityLevel parseThreadPriority(std::string_view text) noexcept {
    if (equalsIgnoringCase(text, "highest")) return ThreadPriorityLevel::Highest;
    if (equalsIgnoringCase(text, "above_normal")) return ThreadPriorityLevel::AboveNormal;
    if (equalsIgnoringCase(text, "normal")) return ThreadPriorityLevel::Normal;
    return ThreadPriorityLevel::TimeCritical;
}

bool wantsRealtimeClass(std::string_view processPriority) noexcept {
    return equalsIgnoringCase(processPriority, "realtime");
}

int niceOfLevel(ThreadPriorityLevel level) noexcept {
    switch (level) {
    case ThreadPriorityLevel::TimeCritical: return -20;
    case ThreadPriorityLevel::Highest: return -15;
    case ThreadPriorityLevel::AboveNormal: return -10;
    case ThreadPriorityLevel::Normal: break;
    }
    return 0;
}

int niceOfClass(ProcessPriorityClass cls) noexcept {
    switch (cls) {
    case ProcessPriorityClass::Realtime: return -20;
    case ProcessPriorityClass::High: return -10;
    case ProcessPriorityClass::Normal: break;
    }
    return 0;
}

std::optional<ThreadPriorityLevel> levelOfNice(int nice) noexcept {
    switch (nice) {
    case -20: return ThreadPriorityLevel::TimeCritical;
    case -15: return ThreadPriorityLevel::Highest;
    case -10: return ThreadPriorityLevel::AboveNormal;
    case 0: return ThreadPriorityLevel::Normal;
    default: return std::nullopt;
    }
}

ProcessPriorityClass classOfNice(int nice) noexcept {
    if (nice == -20) return ProcessPriorityClass::Realtime;
    if (nice == -10) return ProcessPriorityClass::High;
    return ProcessPriorityClass::Normal;
}

const char* levelName(ThreadPriorityLevel level) noexcept {
    switch (level) {
    case ThreadPriorityLevel::TimeCritical: return "TIME_CRITICAL";
    case ThreadPriorityLevel::Highest: return "HIGHEST";
    case ThreadPriorityLevel::AboveNormal: return "ABOVE_NORMAL";
    case ThreadPriorityLevel::Normal: break;
    }
    return "NORMAL";
}

SchedulerCalls& systemScheduler() {
    static LinuxScheduler scheduler;
    return scheduler;
}

uint32_t currentThreadId() noexcept {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

ProcessPriorityClass currentProcessClass(SchedulerCalls& calls) {
    const std::optional<int> nice = calls.threadNice(calls.mainThreadId());
    return nice ? classOfNice(*nice) : ProcessPriorityClass::Normal;
}

bool SchedulerCalls::belowNormal(int32_t threadId) { return isBelowNormalThread(threadId); }

bool setProcessClass(ProcessPriorityClass cls, SchedulerCalls& calls) {
    const int nice = niceOfClass(cls);
    bool all = true;
    for (const int32_t id : calls.processThreads()) {
        // A monitor that lowered itself must never compete with the audio threads, whatever the class.
        if (calls.belowNormal(id)) continue;
        if (!calls.setThreadNice(id, nice)) all = false;
    }
    return all;
}

void applyProcessPriority(std::string_view processPriority, SchedulerCalls& calls) {
    const ProcessPriorityClass wanted =
        wantsRealtimeClass(processPriority) ? ProcessPriorityClass::Realtime : ProcessPriorityClass::High;
    if (currentProcessClass(calls) == wanted) return;
    if (!setProcessClass(wanted, calls) && wanted == ProcessPriorityClass::Realtime)
        setProcessClass(ProcessPriorityClass::High, calls);
}

int32_t elevateAudioThread(std::string_view threadPriority, SchedulerCalls& calls) noexcept {
    calls.setThreadNice(calls.currentThreadId(), niceOfLevel(parseThreadPriority(threadPriority)));

    int32_t status = kElevationNoTask;
    const int policy = calls.currentPolicy();
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        status = kElevationAlreadyInTask;
    } else if (calls.setCurrentFifo(kProAudioFifoPriority) || calls.setCurrentFifo(kAudioFifoPriority)) {
        status = kElevationCritical;
    } else {
        // Unprivileged, the resource limit says how high a thread may go; anything is better than
        // time sharing for a thread that must meet a deadline every few milliseconds.
        const int limit = std::min(calls.rtPriorityLimit(), kAudioFifoPriority - 1);
        if (limit >= 1 && calls.setCurrentFifo(limit)) status = kElevationLowered;
    }
    keepSystemAwake();
    return status;
}

void keepSystemAwake() noexcept {}

namespace {

// The threads that lowered themselves: a few monitors per engine, so a small fixed table, read without a
// lock by whoever sets the process class.
constexpr std::size_t kBelowNormalSlots = 64;
std::array<std::atomic<int32_t>, kBelowNormalSlots> belowNormalThreads{};

// Forgets the thread when it ends: its id may be given to another thread later.
struct BelowNormalEntry {
    std::atomic<int32_t>* slot = nullptr;
    ~BelowNormalEntry() {
        if (slot != nullptr) slot->store(0);
    }
};
thread_local BelowNormalEntry belowNormalEntry;

} // namespace

void lowerCurrentThreadPriority() noexcept {
    // On Linux the nice value belongs to the thread when addressed by its thread id.
    const auto tid = static_cast<int32_t>(::syscall(SYS_gettid));
    if (belowNormalEntry.slot == nullptr) {
        for (auto& slot : belowNormalThreads) {
            int32_t expected = 0;
            if (slot.compare_exchange_strong(expected, tid)) {
                belowNormalEntry.slot = &slot;
                break;
            }
        }
    }
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 5);
}

bool isBelowNormalThread(int32_t threadId) noexcept {
    if (threadId <= 0) return false;
    for (const auto& slot : belowNormalThreads)
        if (slot.load() == threadId) return true;
    return false;
}

std::string describeThreadPriority(uint32_t threadId, SchedulerCalls& calls) {
    const std::optional<int> nice = calls.threadNice(static_cast<int32_t>(threadId));
    if (!nice) return "unknown (thread gone)";
    if (const std::optional<ThreadPriorityLevel> level = levelOfNice(*nice))
        return std::string(levelName(*level)) + " (" + std::to_string(*nice) + ")";
    return "LEVEL " + std::to_string(*nice);
}

} // namespace vantorel::platform
