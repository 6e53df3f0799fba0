// The limiter of log lines that clients can provoke at will: one line per key and window, the count of
// what was held back on the next one, a bounded table whose pooled lines say that their count is not the
// named client's alone.
#include "web/LogLimiter.h"

#include "support/LogTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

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

TEST(LogLimiter, NewKeysShareOneEntryWhileTheTableIsFullOfLiveKeys) {
    LogLimiter limiter;
    const std::chrono::nanoseconds t0 = 100s;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(limiter.check("live" + std::to_string(i), t0).write);

    // The 65th key is the pooled entry's first sighting; later new keys are counted on it.
    EXPECT_TRUE(limiter.check("new-a", t0 + 1s).write);
    EXPECT_FALSE(limiter.check("new-b", t0 + 2s).write);
    EXPECT_FALSE(limiter.check("new-c", t0 + 3s).write);
    // Known keys still have their own entries.
    EXPECT_FALSE(limiter.check("live7", t0 + 4s).write);
    // A key spelled like the pooled entry's old name is an ordinary new key.
    EXPECT_FALSE(limiter.check("overflow", t0 + 5s).write);

    // Once the live keys have been quiet for a whole window, a new key clears them and gets its own
    // entry again.
    const LogLimiter::Verdict fresh = limiter.check("new-d", t0 + 600s);
    EXPECT_TRUE(fresh.write);
    EXPECT_EQ(fresh.suppressed, 0u);
    EXPECT_FALSE(limiter.check("new-d", t0 + 601s).write);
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
    for (int i = 0; i < 64; ++i) refuse("10.0.0." + std::to_string(i));
    refuse("10.0.1.1"); // the pooled entry's first line
    refuse("10.0.1.2");
    refuse("10.0.1.3");
    ASSERT_EQ(tap->lines().size(), 65u) << tap->dump();
    EXPECT_EQ(tap->lines().back().text, "refused 10.0.1.1");

    // A whole window later the table is full of other live keys, so the next new key is pooled again:
    // its line carries the pooled count, written as other clients' and not as its own.
    clock.advance(LogLimiter::kWindow);
    for (int i = 0; i < 64; ++i) refuse("10.0.2." + std::to_string(i));
    clock.advance(1s);
    refuse("10.0.1.4");
    ASSERT_EQ(tap->lines().size(), 130u) << tap->dump();
    EXPECT_EQ(tap->lines().back().text,
              "refused 10.0.1.4 (2 more since the last line from clients too many to count one by one)");

    // A key with an entry of its own writes its own count only.
    refuse("10.0.2.5");
    clock.advance(LogLimiter::kWindow);
    refuse("10.0.2.5");
    EXPECT_EQ(tap->lines().back().text, "refused 10.0.2.5 (1 more since the last line)");
}
