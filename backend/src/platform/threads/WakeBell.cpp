#include "platform/threads/WakeBell.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantorel::platform {

// The futex calls take the count's own address as a 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

namespace {

// The steady clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET deadline.
timespec monotonicTimespec(WakeBell::Clock::time_point at) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec spec{};
    spec.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return spec;
}

} // namespace

void WakeBell::ring() noexcept {
    // Both orders are sequentially consistent: either this load sees a sleeper's count, or that sleeper's
    // futex call sees the new ring count and does not sleep.
    rings_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rings_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::cv_status WakeBell::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    // Read under the caller's mutex: a change made under it after this point is followed by a ring, which
    // moves the count on, and the futex call then returns at once.
    return waitUntil(lock, deadline, rings_.load(std::memory_order_seq_cst));
}

std::cv_status WakeBell::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                   std::uint32_t seen) {
    if (Clock::now() >= deadline) return std::cv_status::timeout;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    lock.unlock();
    // A deadline too far off to write (time_point::max and near it) is no deadline.
    const bool bounded = deadline.time_since_epoch() < std::chrono::hours(24 * 365 * 100);
    const timespec at = monotonicTimespec(deadline);
    // EAGAIN (rung meanwhile), EINTR and ETIMEDOUT all end the wait the same way: the caller re-tests.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rings_), FUTEX_WAIT_BITSET_PRIVATE, seen,
            bounded ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    lock.lock();
    return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

} // namespace vantorel::platform
