// Work its starter waits for only so long: a finished run is seen at once, a run held on a lock makes the
// wait end at its deadline and then finishes on its own once the lock is free, even after the object that
// started it is gone, and a run that throws still counts as finished without ending the process.
#include "platform/threads/BoundedRun.h"

#include "support/BoundedWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {
namespace bounded_run_test {
using namespace vantorel::platform;
using namespace std::chrono_literals;

TEST(BoundedRun, FinishedWorkIsSeenAtOnceAndAThrowCountsAsFinished) {
    std::atomic<int> ran{0};
    BoundedRun plain([&ran] { ran.fetch_add(1); });
    BoundedRun throwing([&ran] {
        ran.fetch_add(1);
        throw std::runtime_error("the work failed");
    });
    // A far deadline: the waits return as soon as the work is done, not at the deadline.
    EXPECT_TRUE(plain.finishedBy(BoundedRun::Clock::now() + 20s));
    EXPECT_TRUE(throwing.finishedBy(BoundedRun::Clock::now() + 20s));
    EXPECT_EQ(ran.load(), 2);
}

TEST(BoundedRun, WorkHeldOnALockEndsTheWaitAtTheDeadlineAndFinishesOnItsOwnLater) {
    // Shared with the work, which outlives the test's own scope by its last unlock.
    struct Held {
        std::mutex lock;
        std::atomic<bool> finished{false};
    };
    auto held = std::make_shared<Held>();
    std::unique_lock<std::mutex> holder(held->lock);
    {
        BoundedRun run([held] {
            std::lock_guard<std::mutex> lock(held->lock);
            held->finished.store(true);
        });
        const auto deadline = BoundedRun::Clock::now() + 100ms;
        EXPECT_FALSE(run.finishedBy(deadline));
        EXPECT_GE(BoundedRun::Clock::now(), deadline);
        EXPECT_FALSE(held->finished.load());
        // The object goes while its work still waits: the work is left to itself.
    }
    holder.unlock();
    EXPECT_TRUE(vantorel::test::waitBounded([&] { return held->finished.load(); }))
        << "the work never finished once the lock was free";
}

} // namespace bounded_run_test
} // namespace
