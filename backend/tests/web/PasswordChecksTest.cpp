// The pool of password checks: turns shared between clients, a client where the password succeeded first,
// strangers on their share of the workers, the bounds of the queue and of a check's wait, and the minute's
// report. Every check here is the test's own, started by the pool and ended when the test lets it, and the
// clock is the test's, so that the order and the bounds are seen exactly.
#include "web/PasswordChecks.h"

#include "support/LogTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace password_checks_test {
using namespace vantorel;
using vantorel::test::ScopedLogTap;
using Outcome = PasswordChecks::Outcome;

namespace {

constexpr std::int64_t kSecond = 1000000000;
// Only keeps a broken pool from hanging the test.
constexpr auto kBound = std::chrono::seconds(10);

PasswordChecks::Limits limits(int workers, int workersForStrangers, std::size_t perClient, std::size_t total) {
    PasswordChecks::Limits limits = PasswordChecks::kLimits;
    limits.workers = workers;
    limits.workersForStrangers = workersForStrangers;
    limits.queuedPerClient = perClient;
    limits.queuedInTotal = total;
    // The strangers' rate has a test of its own; the others take turns as fast as the test lets them.
    limits.strangerChecksPerSecond = 0;
    return limits;
}

// Checks named by the test: the order the pool starts them in, each held until the test lets it go, and
// the outcome each was told and on which thread.
class Checks {
public:
    PasswordChecks::Check check(const std::string& name, bool right = false) {
        return [this, name, right] {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            // Bounded, so that a failing test ends rather than hangs in the pool's end.
            changed_.wait_for(lock, kBound, [&] { return released_.count(name) != 0; });
            return right;
        };
    }
    PasswordChecks::Done done(const std::string& name) {
        return [this, name](Outcome outcome) {
            std::lock_guard<std::mutex> lock(mutex_);
            outcomes_[name] = {outcome, std::this_thread::get_id()};
            changed_.notify_all();
        };
    }
    void submit(PasswordChecks& pool, const std::string& client, const std::string& name, bool right = false) {
        pool.submit(client, check(name, right), done(name));
    }

    void release(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(name);
        changed_.notify_all();
    }
    // Lets every check go, those to come included.
    void releaseAll(const std::vector<std::string>& names) {
        for (const auto& name : names) release(name);
    }

    bool waitStarted(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return started_.size() >= count; });
    }
    bool waitOutcome(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return outcomes_.count(name) != 0; });
    }
    std::vector<std::string> started() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    bool told(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_.count(name) != 0;
    }
    Outcome outcome(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_.at(name).outcome;
    }
    std::thread::id thread(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_.at(name).thread;
    }

private:
    struct Told {
        Outcome outcome;
        std::thread::id thread;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    std::map<std::string, Told> outcomes_;
};

class PasswordChecksTest : public ::testing::Test {
protected:
    PasswordChecks::Clock clock() {
        return [this] { return now_.load(); };
    }
    void step(PasswordChecks& pool, std::int64_t nanoseconds) {
        now_ += nanoseconds;
        pool.clockStepped();
    }
    // The client's password succeeds once, so that the pool knows it.
    void makeKnown(PasswordChecks& pool, const std::string& client) {
        ASSERT_EQ(pool.run(client, [] { return true; }), Outcome::accepted);
        ASSERT_TRUE(pool.knownClient(client));
    }

    std::atomic<std::int64_t> now_{1000 * kSecond};
    Checks checks_;
};

} // namespace

TEST_F(PasswordChecksTest, ClientsTakeTurnsANewcomerGoesFirstAndAKnownClientAheadOfAll) {
    PasswordChecks pool(limits(1, 1, 4, 32), clock());
    makeKnown(pool, "k");
    // a's check under way; then a, b and c guessing back to back, two checks each waiting.
    checks_.submit(pool, "a", "a0");
    ASSERT_TRUE(checks_.waitStarted(1));
    for (const char* name : {"b0", "c0", "a1", "b1", "c1", "a2"}) checks_.submit(pool, std::string(1, name[0]), name);
    const std::vector<std::string> order = {"a0", "b0", "c0", "k1", "d0", "a1", "b1", "c1", "a2"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(checks_.waitStarted(i + 1)) << "waiting for " << order[i];
        if (order[i] == "c0") {
            // While the round goes on, a new client and a known one ask.
            checks_.submit(pool, "d", "d0");
            checks_.submit(pool, "k", "k1", true);
        }
        checks_.release(order[i]);
    }
    EXPECT_EQ(checks_.started(), order);
    for (const auto& name : order) {
        ASSERT_TRUE(checks_.waitOutcome(name)) << name;
        EXPECT_EQ(checks_.outcome(name), name == "k1" ? Outcome::accepted : Outcome::wrong) << name;
    }
}

TEST_F(PasswordChecksTest, StrangersShareOneWorkerAndAKnownClientFindsTheOther) {
    PasswordChecks pool(limits(2, 1, 4, 32), clock());
    makeKnown(pool, "k");
    checks_.submit(pool, "s", "s1");
    ASSERT_TRUE(checks_.waitStarted(1));
    // The second worker is free, but not for a stranger: t waits, and k goes ahead of it at once.
    checks_.submit(pool, "t", "t1");
    checks_.submit(pool, "k", "k1", true);
    ASSERT_TRUE(checks_.waitStarted(2));
    EXPECT_EQ(checks_.started(), (std::vector<std::string>{"s1", "k1"}));
    checks_.release("k1");
    ASSERT_TRUE(checks_.waitOutcome("k1"));
    EXPECT_EQ(checks_.started().size(), 2u) << "a stranger took the second worker";
    checks_.release("s1");
    ASSERT_TRUE(checks_.waitStarted(3));
    EXPECT_EQ(checks_.started().back(), "t1");
    checks_.release("t1");
    ASSERT_TRUE(checks_.waitOutcome("t1"));
}

TEST_F(PasswordChecksTest, StrangersChecksStartAtTheirRateWhileAKnownClientsGoesAtOnce) {
    PasswordChecks::Limits bounds = limits(2, 1, 4, 32);
    bounds.strangerChecksPerSecond = 2;
    bounds.strangerBurst = 2;
    PasswordChecks pool(bounds, clock());
    makeKnown(pool, "k");
    step(pool, 10 * kSecond); // the strangers' burst is whole again
    checks_.releaseAll({"s1", "s2", "s3", "s4", "k1"});
    for (const char* name : {"s1", "s2", "s3"}) checks_.submit(pool, name, name);
    ASSERT_TRUE(checks_.waitOutcome("s1"));
    ASSERT_TRUE(checks_.waitOutcome("s2"));
    // The burst is spent: s3 waits for the next turn, half a second on, while a known client goes at once.
    checks_.submit(pool, "k", "k1");
    ASSERT_TRUE(checks_.waitOutcome("k1"));
    EXPECT_FALSE(checks_.told("s3"));
    step(pool, kSecond / 2 - 1);
    EXPECT_FALSE(checks_.told("s3"));
    step(pool, 1);
    ASSERT_TRUE(checks_.waitOutcome("s3"));
    // From here one every half second.
    checks_.submit(pool, "s4", "s4");
    step(pool, kSecond / 2 - 1);
    EXPECT_FALSE(checks_.told("s4"));
    step(pool, 1);
    ASSERT_TRUE(checks_.waitOutcome("s4"));
    EXPECT_EQ(checks_.started(), (std::vector<std::string>{"s1", "s2", "k1", "s3", "s4"}));
}

TEST_F(PasswordChecksTest, AFullQueueTakesANewCheckOnlyInPlaceOfOneThatComesAfterIt) {
    // One worker for strangers, one for the refusals to be told on; four waiting per client, six in all.
    PasswordChecks pool(limits(2, 1, 4, 6), clock());
    makeKnown(pool, "k");
    checks_.submit(pool, "x", "x0");
    ASSERT_TRUE(checks_.waitStarted(1));
    for (const char* name : {"a1", "a2", "a3", "a4"}) checks_.submit(pool, "a", name);
    struct Step {
        const char* client;
        const char* name;
        Outcome refusal;       // for the new check itself, told at once on this thread
        const char* displaced; // a waiting one refused in its place, told on a worker
    };
    const Step steps[] = {
        {"a", "a5", Outcome::clientBusy, nullptr}, // a has four waiting
        {"b", "b1", Outcome::accepted, nullptr},   // accepted: queued (six now)
        {"c", "c1", Outcome::accepted, nullptr},
        {"d", "d1", Outcome::accepted, "a4"}, // a's fourth comes after every client's first
        {"e", "e1", Outcome::accepted, "a3"},
        {"f", "f1", Outcome::accepted, "a2"},
        // a, refused four times, was answered more recently than g ever was.
        {"g", "g1", Outcome::accepted, "a1"},
        {"h", "h1", Outcome::busy, nullptr},  // every waiting one is a new client's first, and came before
        {"k", "k2", Outcome::accepted, "g1"}, // a known client's goes ahead of the last stranger's
        // k2 goes to the free worker (seen below), leaving a place.
        {"k", "k3", Outcome::accepted, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        checks_.submit(pool, step.client, step.name);
        if (step.refusal != Outcome::accepted) {
            ASSERT_TRUE(checks_.told(step.name)) << "not refused at once";
            EXPECT_EQ(checks_.outcome(step.name), step.refusal);
            EXPECT_EQ(checks_.thread(step.name), std::this_thread::get_id());
        } else {
            EXPECT_FALSE(checks_.told(step.name));
        }
        if (step.displaced != nullptr) {
            ASSERT_TRUE(checks_.waitOutcome(step.displaced));
            EXPECT_EQ(checks_.outcome(step.displaced), Outcome::busy);
            EXPECT_NE(checks_.thread(step.displaced), std::this_thread::get_id());
        }
        if (std::string(step.name) == "k2") {
            ASSERT_TRUE(checks_.waitStarted(2));
        }
    }
    // What stays is checked, the known client first.
    checks_.release("x0");
    ASSERT_TRUE(checks_.waitStarted(3));
    EXPECT_EQ(checks_.started()[2], "k3");
    checks_.releaseAll({"b1", "c1", "d1", "e1", "f1", "k2", "k3"});
    for (const char* name : {"x0", "b1", "c1", "d1", "e1", "f1", "k2", "k3"}) {
        ASSERT_TRUE(checks_.waitOutcome(name)) << name;
        EXPECT_EQ(checks_.outcome(name), Outcome::wrong) << name;
    }
    const std::vector<std::string> started = checks_.started();
    ASSERT_EQ(started.size(), 8u) << ::testing::PrintToString(started);
    EXPECT_EQ(started[1], "k2");
}

TEST_F(PasswordChecksTest, ACheckThatWaitsTooLongIsRefusedAndGivesUpItsPlace) {
    PasswordChecks::Limits bounds = limits(2, 1, 4, 2);
    bounds.maxWait = std::chrono::seconds(10);
    PasswordChecks pool(bounds, clock());
    checks_.submit(pool, "x", "x0");
    ASSERT_TRUE(checks_.waitStarted(1));
    checks_.submit(pool, "a", "a1");
    step(pool, 6 * kSecond);
    checks_.submit(pool, "b", "b1");
    step(pool, 4 * kSecond - 1);
    EXPECT_FALSE(checks_.told("a1"));
    // a1 has waited its 10 s. The queue is full, and c1 would come after both: it takes a1's place all the
    // same, and a1 is refused by the free worker while x0 still holds the other.
    now_ += 1;
    checks_.submit(pool, "c", "c1");
    EXPECT_FALSE(checks_.told("c1"));
    ASSERT_TRUE(checks_.waitOutcome("a1"));
    EXPECT_EQ(checks_.outcome("a1"), Outcome::timedOut);
    EXPECT_FALSE(checks_.told("b1"));
    step(pool, 6 * kSecond);
    ASSERT_TRUE(checks_.waitOutcome("b1"));
    EXPECT_EQ(checks_.outcome("b1"), Outcome::timedOut);
    checks_.releaseAll({"x0", "c1"});
    ASSERT_TRUE(checks_.waitOutcome("c1"));
    EXPECT_EQ(checks_.outcome("c1"), Outcome::wrong);
    EXPECT_EQ(checks_.started(), (std::vector<std::string>{"x0", "c1"}));
}

TEST_F(PasswordChecksTest, TheWaitingFormReturnsTheOutcomeAndAFailingCheckIsAWrongPassword) {
    PasswordChecks pool(limits(2, 1, 4, 32), clock());
    EXPECT_EQ(pool.run("a", [] { return true; }), Outcome::accepted);
    EXPECT_TRUE(pool.knownClient("a"));
    EXPECT_EQ(pool.run("b", []() -> bool { throw std::runtime_error("derivation failed"); }), Outcome::wrong);
    EXPECT_FALSE(pool.knownClient("b"));
    // A known client that guesses wrong ranks as a stranger until the password succeeds there again.
    EXPECT_EQ(pool.run("a", [] { return false; }), Outcome::wrong);
    EXPECT_FALSE(pool.knownClient("a"));
    EXPECT_EQ(pool.run("a", [] { return true; }), Outcome::accepted);
    EXPECT_TRUE(pool.knownClient("a"));
}

TEST_F(PasswordChecksTest, OneLineAMinuteReportsTheChecksWhenThereWereAny) {
    ScopedLogTap log({"UiAuth"});
    PasswordChecks::Limits bounds = limits(2, 1, 1, 32);
    PasswordChecks pool(bounds, clock());
    for (const char* client : {"a", "a", "a", "b"}) EXPECT_EQ(pool.run(client, [] { return false; }), Outcome::wrong);
    EXPECT_EQ(pool.run("k", [] { return true; }), Outcome::accepted);
    // c: one under way, one waiting, the third refused.
    checks_.submit(pool, "c", "c1");
    ASSERT_TRUE(checks_.waitStarted(1));
    checks_.submit(pool, "c", "c2");
    checks_.submit(pool, "c", "c3");
    ASSERT_TRUE(checks_.told("c3"));
    checks_.releaseAll({"c1", "c2"});
    ASSERT_TRUE(checks_.waitOutcome("c2"));

    step(pool, 60 * kSecond - 1);
    pool.reportIfDue();
    EXPECT_EQ(log->count("password checks in the last"), 0) << log->dump();
    step(pool, 1);
    ASSERT_TRUE(log->waitFor("password checks in the last")) << log->dump();
    pool.reportIfDue();
    EXPECT_EQ(log->count("password checks in the last 60 s: 7 checked, 6 wrong, for 4 clients; 1 refused (too many "
                         "waiting)",
                         Poco::Message::PRIO_WARNING),
              1)
        << log->dump();

    // A quiet minute writes nothing; the next check opens a new one.
    step(pool, 120 * kSecond);
    pool.reportIfDue();
    EXPECT_EQ(log->count("password checks in the last"), 1);
    EXPECT_EQ(pool.run("k", [] { return true; }), Outcome::accepted);
    step(pool, 60 * kSecond);
    pool.reportIfDue();
    EXPECT_EQ(log->count("password checks in the last 60 s: 1 checked, 0 wrong, for 1 client; 0 refused",
                         Poco::Message::PRIO_INFORMATION),
              1)
        << log->dump();
}

TEST_F(PasswordChecksTest, DestroyingThePoolRefusesWhatWaitsAndFinishesWhatRuns) {
    auto pool = std::make_unique<PasswordChecks>(limits(1, 1, 4, 32), clock());
    checks_.submit(*pool, "a", "a1");
    ASSERT_TRUE(checks_.waitStarted(1));
    checks_.submit(*pool, "b", "b1");
    std::thread destroying([&] { pool.reset(); });
    ASSERT_TRUE(checks_.waitOutcome("b1"));
    EXPECT_EQ(checks_.outcome("b1"), Outcome::stopped);
    checks_.release("a1");
    destroying.join();
    ASSERT_TRUE(checks_.told("a1"));
    EXPECT_EQ(checks_.outcome("a1"), Outcome::wrong);
}

} // namespace password_checks_test
} // namespace
