#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vantorel::platform {

// One wake-up for a group of consumer threads that each wait under their own mutex: ringing the bell
// wakes every thread waiting on it with a single system call, and with none at all when no thread sleeps
// on it. The audio thread hands each block to eight stream workers and rings once; eight separate
// condition variables would cost it eight system calls (and, on a shared core, eight switches) per block.
//
// The waits keep condition variable semantics: a waiter tests its condition with its mutex held, then
// waits, and a state change made under that mutex (or announced by taking it for a moment) followed by a
// ring after the unlock is never missed. A producer that takes no mutex at all (the audio thread filling a
// lock-free ring) is never missed either by a waiter that takes a ticket before it tests its condition and
// waits with that ticket: a ring after the change ends the wait however late the waiter sleeps. Wake-ups
// may be spurious, so every waiter re-tests.
class WakeBell {
public:
    using Clock = std::chrono::steady_clock;

    // Wakes every thread waiting now; a thread about to wait sees the ring and returns at once. Lock-free
    // and allocation-free, safe on the audio thread; no system call while nobody sleeps.
    void ring() noexcept;

    // Called with `lock` held: releases it, sleeps until a ring after the call began or the deadline (on
    // the steady clock), then takes it again. Timeout when the deadline has passed on return.
    std::cv_status waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

    // The rings so far, taken before a waiter tests its condition; a ring after a change the producer
    // made before it (with release ordering) is then seen by that test or ends the wait below.
    std::uint32_t ticket() const noexcept { return rings_.load(std::memory_order_acquire); }
    // As waitUntil, sleeping only while no ring came since `ticket` was taken.
    std::cv_status waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, std::uint32_t ticket);

private:
    std::atomic<std::uint32_t> rings_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

// A consumer's view of a shared bell with the calls of a condition variable, so that the code around a
// consumer's mutex reads as before: every notify rings the whole bell (the other consumers on it wake,
// find nothing for them and wait again).
class BellWake {
public:
    // A bell of its own when none is shared.
    explicit BellWake(std::shared_ptr<WakeBell> bell = nullptr)
        : bell_(bell ? std::move(bell) : std::make_shared<WakeBell>()) {}

    void notify_one() noexcept { bell_->ring(); }
    void notify_all() noexcept { bell_->ring(); }

    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, WakeBell::Clock::time_point deadline) {
        return bell_->waitUntil(lock, deadline);
    }
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, WakeBell::Clock::time_point deadline,
                              std::uint32_t ticket) {
        return bell_->waitUntil(lock, deadline, ticket);
    }
    std::uint32_t ticket() const noexcept { return bell_->ticket(); }
    // Each test of `done` is preceded by a ticket, so producers that change its state without the lock
    // are never missed.
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> duration, Predicate done) {
        const auto deadline = WakeBell::Clock::now() + duration;
        for (;;) {
            const std::uint32_t seen = bell_->ticket();
            if (done()) return true;
            if (bell_->waitUntil(lock, deadline, seen) == std::cv_status::timeout) return done();
        }
    }

    WakeBell& bell() const noexcept { return *bell_; }

private:
    std::shared_ptr<WakeBell> bell_;
};

} // namespace vantorel::platform
