#include "WsHandler.h"

#include "support/LogTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

using namespace vantorel;
using namespace std::chrono_literals;
using vantorel::test::ScopedLogTap;

namespace {

// Replaces the handler's clock for one test; time moves only when the test says so.
class ManualClock {
public:
    explicit ManualClock(std::chrono::nanoseconds start = 1000s) : now_(start.count()) {
        WsHandler::setClockForTesting([this] { return std::chrono::nanoseconds(now_.load()); });
    }
    ~ManualClock() { WsHandler::setClockForTesting({}); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(std::chrono::nanoseconds step) { now_ += step.count(); }

private:
    std::atomic<std::int64_t> now_;
};

Poco::Logger& testLogger() { return Poco::Logger::get("vantorel.ws.test"); }

} // namespace

TEST(SanitizeForLog, ControlBytesAreReplacedAndLongTextIsCutOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string seventy(70, 'a');
    // 63 ASCII bytes, then a two-byte character at 63..64: a cut at 64 would split it.
    const std::string split = std::string(63, 'b') + "\xc3\xa9" + "tail";
    const Case cases[] = {
        {"plain", 64, "plain"},
        {"a\x01" "b", 64, "a?b"},
        {"tab\there\r\nnext\x7f", 64, "tab?here??next?"},
        {seventy, 64, std::string(64, 'a') + "..."},
        {std::string(64, 'c'), 64, std::string(64, 'c')},
        {split, 64, std::string(63, 'b') + "..."},
        {split, 65, std::string(63, 'b') + "\xc3\xa9" + "..."},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"}, // UTF-8 is kept as it is
        {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
        {"\x80\x80\x80", 1, "..."},       // only continuation bytes: backs off to nothing
        {"", 64, ""},
        {"abc", 0, "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeForLog(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
}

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

    // The 65th key is the overflow entry's first sighting; later new keys are counted on it.
    EXPECT_TRUE(limiter.check("new-a", t0 + 1s).write);
    EXPECT_FALSE(limiter.check("new-b", t0 + 2s).write);
    EXPECT_FALSE(limiter.check("new-c", t0 + 3s).write);
    // Known keys still have their own entries.
    EXPECT_FALSE(limiter.check("live7", t0 + 4s).write);
    // A key spelled like the overflow entry but without its control byte is an ordinary new key.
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
    ScopedLogTap tap({"vantorel.ws.test"});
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
    ScopedLogTap tap({"vantorel.ws.test"});
    testLogger().setLevel(Poco::Message::PRIO_ERROR);
    warnRateLimited(testLogger(), "quiet|key", "not written");
    EXPECT_TRUE(tap->lines().empty());
}

TEST(WarnUnknownType, TheTypeIsSanitisedInTheLineAndInTheKey) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.ws.test"});
    const std::string longType = "evil\x01\n" + std::string(80, 'x');
    const std::string shown = "evil??" + std::string(58, 'x') + "...";

    warnUnknownType(testLogger(), longType, "10.1.2.3");
    // The same sanitised type from the same peer is one key; another peer is another key.
    warnUnknownType(testLogger(), "evil\x02\r" + std::string(90, 'x'), "10.1.2.3");
    warnUnknownType(testLogger(), longType, "local");

    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 2u) << tap->dump();
    EXPECT_EQ(lines[0].text, "WebSocket message \"" + shown +
                                 "\" from 10.1.2.3 dropped: this service does not know it -- usually a page from "
                                 "another version of Vantorel, which reloading fixes");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_NE(lines[1].text.find("\" from local dropped"), std::string::npos);
}

TEST(WsHandler, KeepsWhatTheDispatcherReaches) {
    WsHandler handler(nullptr, nullptr, "/etc/vantorel/vantorel.cfg", nullptr, nullptr);
    EXPECT_EQ(handler.cfgPath(), "/etc/vantorel/vantorel.cfg");
    EXPECT_EQ(handler.engine(), nullptr);
    EXPECT_EQ(handler.settings(), nullptr);
}
