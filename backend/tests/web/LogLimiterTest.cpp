// The limiter of log lines that clients can provoke at will: one line per key and window, the count of
// what was held back on the next one, bounded tables per kind and per address, whose pooled lines say that
// their count is not the named client's alone, and where one address never crowds out another's lines.
#include "web/LogLimiter.h"

#include "support/LogTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace {
namespace log_limiter_test {
using namespace vantorel;
using namespace std::chrono_literals;
using vantorel::test::ScopedLogTap;

namespace {

// Replaces the limiter's clock for one test; time moves only when the test says so.
class ManualClock {
public:
    explicit ManualClock(std::chrono::nanoseconds start = 1000s) : now_(start.count()) {
        LogLimiter::setClockForTesting([this] { return std::chrono::nanoseconds(now_.load()); });
    }
    ~ManualClock() { LogLimiter::setClockForTesting({}); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(std::chrono::nanoseconds step) { now_ += step.count(); }

private:
    std::atomic<std::int64_t> now_;
};

Poco::Logger& testLogger() { return Poco::Logger::get("vantorel.limiter.test"); }

} // namespace

TEST(LogLimiter, RepeatsWithinTheWindowAreCountedAndTheFirstLaterOneCarriesTheCount) {
    LogLimiter limiter;
    const std::chrono::nanoseconds t0 = 5000s;
    struct Step {
        std::chrono::nanoseconds at;
        std::uint32_t suppressed;
        bool write;
    };
    const Step steps[] = {
        {t0, 0, true},                 // first sighting
        {t0 + 1s, 0, false},           // counted
        {t0 + 599s, 0, false},         // counted
        {t0 + 600s, 2, true},          // a whole window after the last line: written with the count
        {t0 + 600s + 1ns, 0, false},   // the window now runs from the line just written
        {t0 + 1200s, 1, true},
        {t0 + 5000s, 0, true},         // nothing held back since
    };
    for (const Step& step : steps) {
        const LogLimiter::Verdict verdict = limiter.check("key", step.at);
        EXPECT_EQ(verdict.write, step.write) << (step.at - t0).count();
        EXPECT_EQ(verdict.suppressed, step.suppressed) << (step.at - t0).count();
    }
    // Other keys keep their own entries.
    EXPECT_TRUE(limiter.check("other", t0 + 5001s).write);
}

TEST(LogLimiter, AnAddresssNewKeysShareItsOwnEntryWhileItsTableIsFullOfLiveKeys) {
    LogLimiter limiter;
    const std::chrono::nanoseconds t0 = 100s;
    const auto key = [](const std::string& address, int i) { return "odd-method|" + address + "|M" + std::to_string(i); };
    for (std::size_t i = 0; i < LogLimiter::kMaxKeysPerAddress; ++i) {
        ASSERT_TRUE(limiter.check(key("192.0.2.1", static_cast<int>(i)), t0).write);
    }
    // The next new key of that address is the first sighting of its pooled entry; later ones are counted on it.
    const LogLimiter::Verdict first = limiter.check(key("192.0.2.1", 100), t0 + 1s);
    EXPECT_TRUE(first.write);
    EXPECT_EQ(first.pool, LogLimiter::Pool::address);
    EXPECT_FALSE(limiter.check(key("192.0.2.1", 101), t0 + 2s).write);
    // Known keys still have their own entries.
    EXPECT_FALSE(limiter.check(key("192.0.2.1", 7), t0 + 3s).write);
    // Another address, of the same kind or another, has entries of its own.
    const LogLimiter::Verdict other = limiter.check(key("192.0.2.2", 100), t0 + 4s);
    EXPECT_TRUE(other.write);
    EXPECT_EQ(other.pool, LogLimiter::Pool::none);
    EXPECT_TRUE(limiter.check("login-failed|192.0.2.2", t0 + 4s).write);
    EXPECT_TRUE(limiter.check("login-failed|192.0.2.1", t0 + 4s).write);

    // Once the live keys have been quiet for a whole window, a new key clears them and gets its own entry.
    const LogLimiter::Verdict fresh = limiter.check(key("192.0.2.1", 102), t0 + 600s);
    EXPECT_TRUE(fresh.write);
    EXPECT_EQ(fresh.pool, LogLimiter::Pool::none);
    EXPECT_FALSE(limiter.check(key("192.0.2.1", 102), t0 + 601s).write);
}

TEST(LogLimiter, AKindsNewAddressesShareItsEntryWhileItsTableIsFullAndOtherKindsKeepTheirOwn) {
    LogLimiter limiter;
    const std::chrono::nanoseconds t0 = 100s;
    const auto address = [](std::size_t i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    for (std::size_t i = 0; i < LogLimiter::kMaxAddressesPerKind; ++i) {
        ASSERT_TRUE(limiter.check("refused|" + address(i) + "|kept", t0).write);
    }
    const LogLimiter::Verdict pooled = limiter.check("refused|192.0.2.9|kept", t0 + 1s);
    EXPECT_TRUE(pooled.write);
    EXPECT_EQ(pooled.pool, LogLimiter::Pool::kind);
    EXPECT_FALSE(limiter.check("refused|192.0.2.10|kept", t0 + 2s).write);
    // A known address keeps its entry, and another kind's lines have a table of their own.
    EXPECT_FALSE(limiter.check("refused|" + address(3) + "|kept", t0 + 3s).write);
    const LogLimiter::Verdict login = limiter.check("login-failed|192.0.2.10", t0 + 3s);
    EXPECT_TRUE(login.write);
    EXPECT_EQ(login.pool, LogLimiter::Pool::none);
}

TEST(WarnRateLimited, AnAddressFloodingMadeUpMethodsLeavesAnotherAddresssFailedLoginsTheirLines) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.limiter.test"});
    LogLimiter limiter;
    const auto warn = [&](const std::string& key, const std::string& message) {
        limiter.write(testLogger(), Poco::Message::PRIO_WARNING, key, message);
    };
    // The router's warning for cross-site requests, with a method of the client's making each time, and the
    // login's and the dispatcher's, all from one address.
    for (int i = 0; i < 500; ++i) {
        const std::string method = "M" + std::to_string(i);
        warn("cross-site|198.51.100.7|" + method + " /api/login", "refused a cross-site " + method);
        warn("login-body|198.51.100.7", "login body parse failed");
        warn("unknown|198.51.100.7|type" + std::to_string(i), "unknown type");
        clock.advance(1ms);
    }
    // Then about a hundred wrong passwords from another address: its first line is written, named for it.
    for (int i = 0; i < 100; ++i) warn("login-failed|203.0.113.5", "failed UI login from 203.0.113.5:40000");
    EXPECT_EQ(tap->count("failed UI login from 203.0.113.5:40000", Poco::Message::PRIO_WARNING), 1) << tap->dump();
    // Its other kinds too.
    warn("cross-site|203.0.113.5|POST /api/config", "refused a cross-site POST from 203.0.113.5");
    warn("unknown|203.0.113.5|x", "unknown type from 203.0.113.5");
    EXPECT_EQ(tap->count("from 203.0.113.5"), 3) << tap->dump();
    // The flood wrote a bounded number of lines.
    EXPECT_LE(tap->count("refused a cross-site M"), static_cast<int>(LogLimiter::kMaxKeysPerAddress + 1));
    clock.advance(LogLimiter::kWindow);
    warn("login-failed|203.0.113.5", "failed UI login from 203.0.113.5:40000");
    EXPECT_EQ(tap->lines().back().text, "failed UI login from 203.0.113.5:40000 (99 more since the last line)");
}

TEST(WarnRateLimited, OneLineForRepeatsThenTheCountAfterTheWindow) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.limiter.test"});
    const std::string key = "rate|" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "|a";

    warnRateLimited(testLogger(), key, "the message");
    clock.advance(10s);
    warnRateLimited(testLogger(), key, "the message");
    clock.advance(10s);
    warnRateLimited(testLogger(), key, "the message");
    ASSERT_EQ(tap->lines().size(), 1u) << tap->dump();
    EXPECT_EQ(tap->lines()[0].text, "the message");
    EXPECT_EQ(tap->lines()[0].priority, Poco::Message::PRIO_WARNING);

    clock.advance(581s); // 601 s after the first call
    warnRateLimited(testLogger(), key, "the message");
    ASSERT_EQ(tap->lines().size(), 2u) << tap->dump();
    EXPECT_EQ(tap->lines()[1].text, "the message (2 more since the last line)");
}

TEST(WarnRateLimited, ALoggerThatDropsWarningsWritesNothing) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.limiter.test"});
    testLogger().setLevel(Poco::Message::PRIO_ERROR);
    warnRateLimited(testLogger(), "quiet|key", "not written");
    EXPECT_TRUE(tap->lines().empty());
}


TEST(WarnRateLimited, APooledCountIsWrittenAsOtherClientsNotAsTheNamedOnes) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.limiter.test"});
    LogLimiter limiter;
    const auto refuse = [&](const std::string& address) {
        limiter.write(testLogger(), Poco::Message::PRIO_WARNING, "refused|" + address, "refused " + address);
    };
    const int capacity = static_cast<int>(LogLimiter::kMaxAddressesPerKind);
    const auto address = [](int block, int i) {
        return "10." + std::to_string(block) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    };
    for (int i = 0; i < capacity; ++i) refuse(address(0, i));
    refuse("10.9.1.1"); // the pooled entry's first line
    refuse("10.9.1.2");
    refuse("10.9.1.3");
    ASSERT_EQ(tap->lines().size(), static_cast<std::size_t>(capacity + 1)) << tap->dump();
    EXPECT_EQ(tap->lines().back().text, "refused 10.9.1.1");

    // A whole window later the table is full of other live keys, so the next new key is pooled again:
    // its line carries the pooled count, written as other clients' and not as its own.
    clock.advance(LogLimiter::kWindow);
    for (int i = 0; i < capacity; ++i) refuse(address(2, i));
    clock.advance(1s);
    refuse("10.9.1.4");
    ASSERT_EQ(tap->lines().size(), static_cast<std::size_t>(2 * capacity + 2)) << tap->dump();
    EXPECT_EQ(tap->lines().back().text,
              "refused 10.9.1.4 (2 more since the last line from clients too many to count one by one)");

    // A key with an entry of its own writes its own count only.
    refuse(address(2, 5));
    clock.advance(LogLimiter::kWindow);
    refuse(address(2, 5));
    EXPECT_EQ(tap->lines().back().text, "refused " + address(2, 5) + " (1 more since the last line)");
}

} // namespace log_limiter_test
} // namespace
