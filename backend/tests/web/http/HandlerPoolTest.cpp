// The handler threads: what waits is taken in the order of admission (the machine itself, live sessions,
// logins, the rest), the open classes (logins and the rest) run on at most half of the threads, and a pool
// that stops drops what waits without running it while what runs goes on to its end.
#include "web/http/HandlerPool.h"

#include "support/BoundedWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {
namespace handler_pool_test {
using namespace vantorel;
using Priority = HandlerPool::Priority;
using vantorel::test::waitBounded;

namespace {

// Tasks that note that they run and then hold their thread until the test lets them go.
class Gate {
public:
    HandlerPool::Task task(const std::string& name) {
        return [this, name] {
            std::unique_lock<std::mutex> lock(mutex_);
            running_.insert(name);
            ran_.insert(name);
            changed_.notify_all();
            changed_.wait(lock, [&] { return all_ || released_.count(name) != 0; });
            running_.erase(name);
        };
    }
    void release(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(name);
        changed_.notify_all();
    }
    // Lets every task go, those to come too (a test that failed half-way must not leave threads held).
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }
    std::set<std::string> running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    bool ran(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_.count(name) != 0;
    }
    // Waits until exactly `names` run.
    bool runningAre(const std::set<std::string>& names) {
        return waitBounded([&] { return running() == names; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> running_;
    std::set<std::string> ran_;
    std::set<std::string> released_;
    bool all_ = false;
};

// Declared after the pool: lets every task go before the pool joins its threads.
struct ReleaseAll {
    Gate& gate;
    ~ReleaseAll() { gate.releaseAll(); }
};

} // namespace

TEST(HandlerPool, WhatWaitsIsTakenInTheOrderOfAdmission) {
    Gate gate;
    HandlerPool pool(2, "test handler");
    ReleaseAll releaseAll{gate};
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("busy 1")));
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("busy 2")));
    ASSERT_TRUE(gate.runningAre({"busy 1", "busy 2"}));
    // Queued the other way round.
    ASSERT_TRUE(pool.submit(Priority::rest, gate.task("rest")));
    ASSERT_TRUE(pool.submit(Priority::login, gate.task("login")));
    ASSERT_TRUE(pool.submit(Priority::session, gate.task("session")));
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("machine")));
    EXPECT_EQ(pool.waiting(), 4u);
    gate.release("busy 1");
    gate.release("busy 2");
    EXPECT_TRUE(gate.runningAre({"machine", "session"}));
    gate.release("machine");
    gate.release("session");
    // One thread of two for the open classes: the login first, then the rest.
    EXPECT_TRUE(gate.runningAre({"login"}));
    EXPECT_FALSE(gate.ran("rest"));
    gate.release("login");
    EXPECT_TRUE(gate.runningAre({"rest"}));
    gate.release("rest");
    EXPECT_TRUE(pool.join(5000));
}

TEST(HandlerPool, LoginsAndStrangersRequestsRunOnAtMostHalfOfTheThreads) {
    Gate gate;
    HandlerPool pool(4, "test handler");
    ReleaseAll releaseAll{gate};
    EXPECT_EQ(pool.openClassThreads(), 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(Priority::rest, gate.task("stranger " + std::to_string(i))));
    ASSERT_TRUE(gate.runningAre({"stranger 0", "stranger 1"}));
    ASSERT_TRUE(pool.submit(Priority::login, gate.task("login")));
    // The other half is there for the machine itself and the operators, at once.
    ASSERT_TRUE(pool.submit(Priority::session, gate.task("operator")));
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("machine")));
    EXPECT_TRUE(gate.runningAre({"stranger 0", "stranger 1", "operator", "machine"}));
    EXPECT_EQ(pool.waiting(Priority::rest), 1u);
    EXPECT_EQ(pool.waiting(Priority::login), 1u);
    // A place of the open classes that frees goes to the login, ahead of the stranger that waited longer.
    gate.release("stranger 0");
    EXPECT_TRUE(gate.runningAre({"stranger 1", "operator", "machine", "login"}));
    for (const char* name : {"stranger 1", "operator", "machine", "login"}) gate.release(name);
    EXPECT_TRUE(waitBounded([&] { return gate.ran("stranger 2"); }));
    gate.release("stranger 2");
    EXPECT_TRUE(pool.join(5000));
}

TEST(HandlerPool, AStoppedPoolDropsWhatWaitsAndLetsWhatRunsFinish) {
    Gate gate;
    HandlerPool pool(2, "test handler");
    ReleaseAll releaseAll{gate};
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("running 1")));
    ASSERT_TRUE(pool.submit(Priority::machineItself, gate.task("running 2")));
    ASSERT_TRUE(gate.runningAre({"running 1", "running 2"}));
    // A task that waits owns what its function holds; dropped, it lets go of it without running.
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    ASSERT_TRUE(pool.submit(Priority::session, [owned] { ++*owned; }));
    owned.reset();
    pool.stop();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(pool.submit(Priority::machineItself, [] {}));
    EXPECT_EQ(pool.running(), 2);
    EXPECT_FALSE(pool.join(50)); // still running: nothing is joined
    gate.release("running 1");
    gate.release("running 2");
    EXPECT_TRUE(pool.join(5000));
    EXPECT_EQ(pool.running(), 0);
}

} // namespace handler_pool_test
} // namespace
