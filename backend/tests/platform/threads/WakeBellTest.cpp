// The shared wake-up of the stream workers: no ring made after a state change under a waiter's mutex is
// ever lost, one ring wakes every waiter, and a wait without a ring ends at its deadline with the lock
// held again.
#include "platform/threads/WakeBell.h"

#include "support/BoundedWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace wake_bell_test {
using namespace vantorel::platform;
using namespace std::chrono_literals;

namespace {

// One consumer as the workers use the bell: its own mutex and a count that a producer raises under it.
struct BellConsumer {
    std::mutex mutex;
    std::uint64_t produced = 0;   // guarded by mutex
    std::uint64_t seen = 0;       // the consumer thread's own
};

} // namespace

TEST(WakeBell, NoRingAfterAChangeUnderTheWaitersMutexIsLost) {
    // A lost wake-up leaves a consumer asleep until the far deadline, and it then misses the last rounds.
    constexpr std::uint64_t kRounds = 3000;
    constexpr int kConsumers = 4;
    WakeBell bell;
    std::vector<std::unique_ptr<BellConsumer>> consumers;
    for (int i = 0; i < kConsumers; ++i) consumers.push_back(std::make_unique<BellConsumer>());
    const auto deadline = WakeBell::Clock::now() + 20s;

    std::vector<std::thread> threads;
    for (auto& consumer : consumers) {
        threads.emplace_back([&bell, &c = *consumer, deadline] {
            std::unique_lock<std::mutex> lock(c.mutex);
            while (c.seen < kRounds) {
                if (c.produced > c.seen) {
                    c.seen = c.produced;
                    continue;
                }
                if (bell.waitUntil(lock, deadline) == std::cv_status::timeout) break;
            }
        });
    }
    // The producer as the audio thread: each consumer's change under its mutex, one ring after the unlocks.
    for (std::uint64_t round = 1; round <= kRounds; ++round) {
        for (auto& consumer : consumers) {
            std::lock_guard<std::mutex> lock(consumer->mutex);
            consumer->produced = round;
        }
        bell.ring();
        if (round % 16 == 0) std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kConsumers; ++i)
        EXPECT_EQ(consumers[i]->seen, kRounds) << "consumer " << i << " slept through a ring until the deadline";
}

TEST(WakeBell, OneRingWakesEveryWaiterLongBeforeItsDeadline) {
    constexpr int kWaiters = 8;
    WakeBell bell;
    std::vector<std::unique_ptr<BellConsumer>> consumers;
    for (int i = 0; i < kWaiters; ++i) consumers.push_back(std::make_unique<BellConsumer>());
    std::atomic<int> asleep{0}, woken{0};
    std::vector<std::thread> threads;
    for (auto& consumer : consumers) {
        threads.emplace_back([&, &c = *consumer] {
            const auto deadline = WakeBell::Clock::now() + 20s;
            std::unique_lock<std::mutex> lock(c.mutex);
            asleep.fetch_add(1);
            while (c.produced == 0)
                if (bell.waitUntil(lock, deadline) == std::cv_status::timeout) break;
            if (c.produced != 0) woken.fetch_add(1);
        });
    }
    ASSERT_TRUE(vantorel::test::waitBounded([&] { return asleep.load() == kWaiters; }))
        << "the waiters did not start within 20 s";
    for (auto& consumer : consumers) {
        std::lock_guard<std::mutex> lock(consumer->mutex);
        consumer->produced = 1;
    }
    bell.ring();
    EXPECT_TRUE(vantorel::test::waitBounded([&] { return woken.load() == kWaiters; }, 10s))
        << woken.load() << " of " << kWaiters << " waiters woke within 10 s of the ring";
    for (auto& thread : threads) thread.join();
}

TEST(WakeBell, AWaitWithoutARingEndsAtItsDeadlineWithTheLockHeld) {
    WakeBell bell;
    bell.ring();   // before the wait began: does not end it
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);

    const auto start = WakeBell::Clock::now();
    EXPECT_EQ(bell.waitUntil(lock, start + 30ms), std::cv_status::timeout);
    EXPECT_GE(WakeBell::Clock::now(), start + 30ms);
    EXPECT_TRUE(lock.owns_lock());

    // A deadline already passed, and none at all (the clock's maximum) cut short by a ring from elsewhere.
    EXPECT_EQ(bell.waitUntil(lock, start), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
    std::atomic<bool> rang{false};
    std::thread ringer([&] {
        std::lock_guard<std::mutex> held(mutex);   // only once the waiter has let go of the mutex
        rang = true;
        bell.ring();
    });
    while (!rang.load()) bell.waitUntil(lock, WakeBell::Clock::time_point::max());
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    ringer.join();
}

TEST(WakeBell, ConsumerViewsOfOneBellWakeEachOther) {
    auto bell = std::make_shared<WakeBell>();
    BellWake first(bell), second(bell);
    EXPECT_EQ(&first.bell(), &second.bell());
    BellWake own;
    EXPECT_NE(&own.bell(), bell.get());

    std::mutex mutex;
    bool ready = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(second.wait_for(lock, 20s, [&] { return ready; })) << "no wake-up within 20 s";
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
    }
    first.notify_one();
    waiter.join();

    // With nothing to wait for, wait_for ends at its duration and reports the condition unmet.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(own.wait_for(lock, 20ms, [] { return false; }));
}

} // namespace wake_bell_test
} // namespace
