#include "platform/threads/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace vantorel::platform {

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

} // namespace vantorel::platform
