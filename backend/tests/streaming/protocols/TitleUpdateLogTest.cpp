#include "streaming/protocols/TitleUpdateLog.h"

#include "support/LogTap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {
namespace title_update_log_test {
using namespace vantorel;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;

struct Step {
    std::int64_t now;
    std::string label;
    bool ok;
    std::string message;
    std::uint32_t level;
    std::string text;
};

} // namespace

TEST(TitleUpdateLog, FoldsResultsIntoFewLines) {
    const std::string a = "Stream #1: Icecast at radio.example:8000/live";
    const std::string b = "Stream #1: Icecast at radio.example:8000/other";
    const std::string c = "Stream #1: Shoutcast at radio.example:8000";
    const std::string ok = "Metadata update successful";
    const std::string e1 = "Mountpoint will not accept URL updates";
    const std::string e2 = "Connection refused";
    const std::int64_t t = 5 * kHour; // a monotonic clock some hours after boot

    const Step steps[] = {
        // The first acceptance under a label is written, later ones are not.
        {t, a, true, ok, 1, a + " accepted the title update (" + ok + ")"},
        {t + kSecond, a, true, ok, 0, ""},
        // Another label starts over: five identical failures within the hour write one warning ...
        {t + 2 * kSecond, b, false, e1, 2, b + " did not take the title update: " + e1},
        {t + 3 * kSecond, b, false, e1, 0, ""},
        {t + 4 * kSecond, b, false, e1, 0, ""},
        {t + 5 * kSecond, b, false, e1, 0, ""},
        {t + 6 * kSecond, b, false, e1, 0, ""},
        // ... and the same failure an hour after that warning writes it again with the count.
        {t + 2 * kSecond + kHour, b, false, e1, 2, b + " did not take the title update: " + e1 + " (still; 4 more since the last line)"},
        {t + 2 * kSecond + 2 * kHour - 1, b, false, e1, 0, ""},
        {t + 2 * kSecond + 2 * kHour, b, false, e1, 2, b + " did not take the title update: " + e1 + " (still; 1 more since the last line)"},
        {t + 3 * kSecond + 2 * kHour, b, false, e1, 0, ""},
        // A different text is written at once, without the count of the earlier one, and so is the
        // earlier text when it comes back.
        {t + 4 * kSecond + 2 * kHour, b, false, e2, 2, b + " did not take the title update: " + e2},
        {t + 5 * kSecond + 2 * kHour, b, false, e1, 2, b + " did not take the title update: " + e1},
        // A success after refusals says how many there were, once.
        {t + 6 * kSecond + 2 * kHour, b, true, ok, 1, b + " accepts the title updates again (" + ok + "; 11 refused before)"},
        {t + 7 * kSecond + 2 * kHour, b, true, ok, 0, ""},
        // Three failures under a new label, then a success.
        {t + 8 * kSecond + 2 * kHour, c, false, e2, 2, c + " did not take the title update: " + e2},
        {t + 9 * kSecond + 2 * kHour, c, false, e2, 0, ""},
        {t + 10 * kSecond + 2 * kHour, c, false, e2, 0, ""},
        {t + 11 * kSecond + 2 * kHour, c, true, "HTTP/1.0 200 OK", 1,
         c + " accepts the title updates again (HTTP/1.0 200 OK; 3 refused before)"},
        {t + 12 * kSecond + 2 * kHour, c, true, "HTTP/1.0 200 OK", 0, ""},
        // After an acceptance the failure history is gone: the old text is written at once.
        {t + 13 * kSecond + 2 * kHour, c, false, e2, 2, c + " did not take the title update: " + e2},
        // Back to the first label: it starts over, so its first acceptance is written again.
        {t + 14 * kSecond + 2 * kHour, a, true, ok, 1, a + " accepted the title update (" + ok + ")"},
        {t + 15 * kSecond + 2 * kHour, a, true, ok, 0, ""},
    };

    TitleUpdateLog log;
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        const TitleLogLine line = log.report(step.now, step.label, {step.ok, step.message});
        EXPECT_EQ(line.level, step.level);
        EXPECT_EQ(line.text, step.text);
    }
}

// An answer that came after the title budget is the outcome all the same, and the line says how long it
// took: the first acceptance and a return to acceptance as a warning with ", answered after N s"; later
// late acceptances once an hour with the count left out; a refusal with the same mark.
TEST(TitleUpdateLog, ALateAnswerIsTheOutcomeAndSaysHowLongItTook) {
    const std::string a = "Stream #1: Icecast at radio.example:8000/live";
    const std::string ok = "Metadata update successful";
    const std::string e1 = "HTTP/1.0 403 Forbidden";
    const std::int64_t t = 5 * kHour;
    struct LateStep {
        std::int64_t now;
        bool ok;
        std::string message;
        std::int64_t lateSeconds;
        std::uint32_t level;
        std::string text;
    };
    const LateStep steps[] = {
        {t, true, ok, 3, 2, a + " accepted the title update (" + ok + "), answered after 3 s"},
        {t + kSecond, true, ok, 0, 0, ""},
        {t + 2 * kSecond, true, ok, 4, 0, ""},
        {t + 3 * kSecond, true, ok, 5, 0, ""},
        {t + kHour, true, ok, 3, 2, a + " accepted the title update (" + ok + "), answered after 3 s (still; 2 more late since the last line)"},
        {t + kHour + kSecond, false, e1, 6, 2, a + " did not take the title update: " + e1 + ", answered after 6 s"},
        {t + kHour + 2 * kSecond, true, ok, 3, 2, a + " accepts the title updates again (" + ok + "; 1 refused before), answered after 3 s"},
        {t + kHour + 3 * kSecond, true, ok, 0, 0, ""},
    };
    TitleUpdateLog log;
    int index = 0;
    for (const LateStep& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        const TitleLogLine line = log.report(step.now, a, {step.ok, step.message, step.lateSeconds});
        EXPECT_EQ(line.level, step.level);
        EXPECT_EQ(line.text, step.text);
    }
}

// The last update's outcome, as the kind the browser words, whatever the folding wrote.
TEST(TitleUpdateLog, TheLastOutcomeIsAKind) {
    using Source = AdminAnswer::Source;
    const struct {
        AdminAnswer answer;
        StreamFailure outcome;
    } cases[] = {
        {{true, "Metadata update successful"}, {}},
        {{true, "Metadata update successful", 4}, {"title_answered_late", FailureArgs().set("seconds", 4)}},
        {{false, "Mountpoint will not accept URL updates"},
         {"title_refused", FailureArgs().set("answer", "Mountpoint will not accept URL updates")}},
        {{false, "no answer within 15 s", 0, Source::NoAnswer}, {"title_no_answer"}},
        {{false, "Connection refused", 0, Source::Failed}, {"title_failed", FailureArgs().set("detail", "Connection refused")}},
    };
    TitleUpdateLog log;
    EXPECT_TRUE(log.outcome().empty());
    std::int64_t now = kHour;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.message);
        log.report(now += kSecond, "Stream #1: Icecast at h:8000/live", c.answer);
        EXPECT_EQ(log.outcome(), c.outcome);
    }
}

TEST(TitleUpdateLog, FirstFailureIsWrittenEvenSoonAfterBoot) {
    // The time of the last line starts at 0; a clock that has run less than an hour must still see a
    // first failure written, because its text is new.
    TitleUpdateLog log;
    EXPECT_EQ(log.report(kSecond, "L", {false, "down"}).level, 2u);
    EXPECT_EQ(log.report(2 * kSecond, "L", {false, "down"}).level, 0u);
}

TEST(TitleUpdateLog, LogWritesInformationAndWarningsOnTheStreamsLogger) {
    test::ScopedLogTap tap({"vantorel.stream.3", "vantorel.stream"});
    auto titleLog = std::make_shared<TitleUpdateLog>();
    TitleUpdateLog::log(titleLog, 3, "L3", {false, "nope"});
    TitleUpdateLog::log(titleLog, 3, "L3", {false, "nope"}); // folded
    TitleUpdateLog::log(titleLog, 3, "L3", {true, "fine"});
    TitleUpdateLog::log(titleLog, 3, "L3", {true, "fine"}); // nothing

    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 2u) << tap->dump();
    EXPECT_EQ(lines[0].logger, "vantorel.stream.3");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text, "L3 did not take the title update: nope");
    EXPECT_EQ(lines[1].logger, "vantorel.stream.3");
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(lines[1].text, "L3 accepts the title updates again (fine; 2 refused before)");
}

TEST(TitleUpdateLog, WithoutALogEveryFailureWarnsAndNoSuccessWrites) {
    test::ScopedLogTap tap({"vantorel.stream.7"});
    for (int i = 0; i < 3; ++i) TitleUpdateLog::log(nullptr, 7, "L7", {false, "same"});
    TitleUpdateLog::log(nullptr, 7, "L7", {true, "fine"});
    TitleUpdateLog::log(nullptr, 7, "L7", {true, "fine"});

    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 3u) << tap->dump();
    for (const auto& line : lines) {
        EXPECT_EQ(line.priority, Poco::Message::PRIO_WARNING);
        EXPECT_EQ(line.text, "L7 did not take the title update: same");
    }
}

TEST(TitleUpdateLog, LoggerLevelDecidesWhatIsWritten) {
    test::ScopedLogTap tap({"vantorel.stream.5"});
    Poco::Logger::get("vantorel.stream.5").setLevel(Poco::Message::PRIO_WARNING);
    auto titleLog = std::make_shared<TitleUpdateLog>();
    TitleUpdateLog::log(titleLog, 5, "L5", {true, "fine"});
    TitleUpdateLog::log(titleLog, 5, "L5", {false, "nope"});
    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 1u) << tap->dump();
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
}

// The label names the operator's host and the message quotes the server's own words; neither can break
// the line or the log file's encoding, on any of the lines a result can give, with a title log or
// without one. What the folding compares stays the raw text: two messages that differ only in what the
// sanitiser replaces are still two messages.
TEST(TitleUpdateLog, HostAndServerWordsStayOneValidLine) {
    const std::string hostile = "\r\n2026-12-15 00:00:00 [ERROR] forged\xC2\x85 \xE2\x80\xA8 \xFF\xC3";
    const std::string label = "Stream #6: Icecast at radio" + hostile + ":8000/live";
    test::ScopedLogTap tap({"vantorel.stream.6"});
    auto titleLog = std::make_shared<TitleUpdateLog>();
    TitleUpdateLog::log(titleLog, 6, label, {true, "first" + hostile});
    TitleUpdateLog::log(titleLog, 6, label, {false, "refused" + hostile});
    TitleUpdateLog::log(titleLog, 6, label, {false, "refused" + hostile + "\n"});
    TitleUpdateLog::log(titleLog, 6, label, {true, "again" + hostile});
    TitleUpdateLog::log(nullptr, 6, label, {false, "unfolded" + hostile});

    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 5u) << tap->dump();
    for (const auto& line : lines) {
        EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
        EXPECT_EQ(line.text.rfind("Stream #6: Icecast at radio??2026-12-15 00:00:00 [ERROR] forged", 0), 0u) << line.text;
    }
    EXPECT_EQ(lines[0].text, "Stream #6: Icecast at radio??2026-12-15 00:00:00 [ERROR] forged?? ??? ??:8000/live "
                             "accepted the title update (first?\?2026-12-15 00:00:00 [ERROR] forged?\? ?\?? ?\?)");
}

} // namespace title_update_log_test
} // namespace
