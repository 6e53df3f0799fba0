/*
 * Tests the dropout report helpers: appendCount and newEvents for counts, DropoutLog::step for
 * grouping samples into episodes, and dropoutLine for the text. An episode opens on the first
 * sample with events and gathers the counts and the largest gap and processing time. It closes two
 * seconds after its last event or sixty seconds after it opened. Only twenty lines are written per
 * window; the rest are counted and carried by the next written line. Samples taken right after a
 * stream opens, or during a watchdog episode, are ignored.
 */
#include "engines/monitor/DropoutReport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
namespace dropout_report_test {
using namespace vantorel;

namespace {

// Times are in nanoseconds: kS is one second and kMs is one millisecond.
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// A sample with no events, used to let an episode's quiet period pass.
DropoutSample quiet(int64_t now) {
    DropoutSample s;
    s.now = now;
    return s;
}

DropoutSample events(int64_t now, uint32_t over, uint32_t under, uint32_t late, int64_t gap = 0, int64_t process = 0) {
    DropoutSample s;
    s.now = now;
    s.newOverflows = over;
    s.newUnderflows = under;
    s.late = late;
    s.gapNs = gap;
    s.processNs = process;
    return s;
}

// 256-frame blocks at 48000 Hz, which the lines render as blocks of 5.3 ms, with no Windows-side
// buffer.
const DropoutContext k48k256{256, 48000, 0.0, 0};

} // namespace

TEST(DropoutReportTest, AppendCountJoinsNonZeroCounts) {
    std::string list;
    // A zero count adds nothing, not even a separator.
    appendCount(list, 0, "input overflow(s)");
    EXPECT_EQ(list, "");
    appendCount(list, 3, "output underflow(s)");
    appendCount(list, 0, "x");
    appendCount(list, 4, "late block(s)");
    EXPECT_EQ(list, "3 output underflow(s), 4 late block(s)");
}

TEST(DropoutReportTest, NewEventsTakeAResetTotalWhole) {
    // Returns the difference while the total has grown; a total below the previous value means a
    // reset, so the whole total counts as new.
    EXPECT_EQ(newEvents(10, 4), 6u);
    EXPECT_EQ(newEvents(4, 4), 0u);
    EXPECT_EQ(newEvents(3, 40), 3u);   // totals were reset to 0 meanwhile
}

TEST(DropoutReportTest, OneBurstGivesOneLineTwoSecondsAfterItsLastEvent) {
    DropoutLog log;
    const int64_t t0 = 100 * kS;
    // Three samples 250 ms apart sum to 3 underflows and 4 late blocks, with the largest gap 25 ms
    // and the largest processing time 2 ms.
    EXPECT_FALSE(log.step(events(t0, 0, 2, 1, 20 * kMs, 1 * kMs)));
    EXPECT_FALSE(log.step(events(t0 + 250 * kMs, 0, 1, 2, 25 * kMs, 2 * kMs)));
    EXPECT_FALSE(log.step(events(t0 + 500 * kMs, 0, 0, 1, 12 * kMs, 1 * kMs)));
    // One nanosecond short of two seconds after the last event at 500 ms, so the episode stays
    // open.
    EXPECT_FALSE(log.step(quiet(t0 + 2500 * kMs - 1)));
    const std::optional<DropoutReport> report = log.step(quiet(t0 + 2500 * kMs));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->underflows, 3u);
    EXPECT_EQ(report->lateBlocks, 4u);
    EXPECT_EQ(report->maxGapNs, 25 * kMs);
    EXPECT_EQ(report->maxProcessNs, 2 * kMs);
    // The span "over 0.5 s" runs from the first event to the last. A 25 ms wait against a 5.3 ms
    // block with only 2 ms of processing gives the verdict that the thread was held up from
    // outside.
    EXPECT_EQ(dropoutLine(*report, "12:00:00.000", k48k256),
              "VantorelEngine: audio dropout at 12:00:00.000 (over 0.5 s): 3 output underflow(s), 4 late block(s) -- "
              "the audio thread waited up to 25 ms for a block of 5.3 ms; the slowest block took 2.0 ms to process, "
              "so the thread was held up from outside the service (a driver, the audio system or another "
              "program)");
    EXPECT_FALSE(log.open);
}

TEST(DropoutReportTest, ASingleEventHasNoSpan) {
    DropoutLog log;
    log.step(events(10 * kS, 1, 0, 0, 5 * kMs));
    const auto report = log.step(quiet(12 * kS));
    ASSERT_TRUE(report);
    const std::string line = dropoutLine(*report, "01:02:03.004", k48k256);
    // The first and last events coincide, so there is no "(over" part; rfind at position 0 tests
    // for a prefix.
    EXPECT_EQ(line.find("(over"), std::string::npos);
    EXPECT_EQ(line.rfind("VantorelEngine: audio dropout at 01:02:03.004: 1 input overflow(s) -- ", 0), 0u) << line;
}

TEST(DropoutReportTest, NothingGatheredDuringAWatchdogEpisodeOrRightAfterTheOpen) {
    DropoutLog log;
    DropoutSample s = events(10 * kS, 1, 1, 1);
    // The sample is at 10 s, so the open was 1 ns less than 2 s earlier.
    s.streamOpenNs = 8 * kS + 1;   // less than 2 s after the open
    EXPECT_FALSE(log.step(s));
    EXPECT_FALSE(log.open);
    s = events(20 * kS, 1, 1, 1);
    s.watchdogEpisodeActive = true;
    EXPECT_FALSE(log.step(s));
    EXPECT_FALSE(log.open);
    // An open episode is dropped as soon as a watchdog takes over.
    log.step(events(30 * kS, 1, 0, 0));
    ASSERT_TRUE(log.open);
    s = quiet(31 * kS);
    s.watchdogEpisodeActive = true;
    EXPECT_FALSE(log.step(s));
    EXPECT_FALSE(log.open);
    EXPECT_FALSE(log.step(quiet(40 * kS)));
}

TEST(DropoutReportTest, EventsEverySecondCloseAnEpisodeEverySixtySeconds) {
    DropoutLog log;
    std::vector<int64_t> lineTimes;
    // Episodes open at 10 s and 71 s and close sixty seconds later, at 70 s and 131 s. Each counts
    // the 61 events from its opening through that closing sample.
    for (int64_t t = 10; t <= 131; ++t) {
        if (auto report = log.step(events(t * kS, 0, 1, 0))) {
            lineTimes.push_back(t);
            EXPECT_EQ(report->underflows, 61u);
        }
    }
    EXPECT_EQ(lineTimes, (std::vector<int64_t>{70, 131}));
}

TEST(DropoutReportTest, TwentyLinesAnHourThenCountedAndCarriedByTheNextLine) {
    DropoutLog log;
    int64_t t = 10 * kS;
    int written = 0;
    // Each round is one event and a close two seconds later, with rounds ten seconds apart; the
    // first close is at 12 s, and the twenty-first close is only counted.
    for (int i = 0; i < 21; ++i) {
        log.step(events(t, 0, 1, 0));
        if (log.step(quiet(t + 2 * kS))) ++written;
        t += 10 * kS;
    }
    EXPECT_EQ(written, 20);
    EXPECT_EQ(log.suppressed, 1u);
    // The first line leaves the window an hour after it was written (at 12 s).
    t = 12 * kS + kDropoutWindowNs - 2 * kS;
    log.step(events(t, 0, 1, 0));
    // Closing at 12 s plus the window lets the first line leave it, so this line is written and
    // carries the count, which the log then clears.
    const auto report = log.step(quiet(t + 2 * kS));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->suppressed, 1u);
    EXPECT_EQ(log.suppressed, 0u);
    const std::string line = dropoutLine(*report, "00:00:00.000", k48k256);
    const std::string tail = " [1 more in the last hour were counted and not written]";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(DropoutReportTest, Verdicts) {
    struct Case {
        int64_t gap, process;
        double windowsMs;
        const char* ending;
    } cases[] = {
        {40 * kMs, 5 * kMs, 0.0,
         "; the slowest block took 5.0 ms to process -- the chain itself is too slow for this block size"},
        {40 * kMs, 1 * kMs, 0.0,
         "; the slowest block took 1.0 ms to process, so the thread was held up from outside the service (a driver, "
         "the audio system or another program)"},
        {12 * kMs, 1 * kMs, 0.0,
         "; it was on time, so the audio was lost before it reached the service -- in the driver or the audio "
         "system"},
        // A 30 ms Windows-side buffer moves the threshold to 32 ms.
        {31 * kMs, 1 * kMs, 30.0, "; it was on time, so the audio was lost before it reached the service -- in the "
                                  "driver or the audio system"},
    };
    // A 40 ms gap with 5 ms of processing, close to the 5.3 ms block, blames the chain; the same
    // gap with 1 ms blames something outside; a 12 ms gap counts as on time.
    for (const auto& c : cases) {
        DropoutReport report;
        // Equal start and last-event times give no span.
        report.startedAt = report.lastEventAt = 5;
        report.lateBlocks = 1;
        report.maxGapNs = c.gap;
        report.maxProcessNs = c.process;
        DropoutContext context = k48k256;
        context.windowsBufferMs = c.windowsMs;
        // Converts milliseconds to nanoseconds, so 30.0 becomes 30,000,000.
        context.windowsBufferNs = static_cast<int64_t>(c.windowsMs * 1e6);
        const std::string line = dropoutLine(report, "t", context);
        const std::string ending = c.ending;
        ASSERT_GE(line.size(), ending.size());
        EXPECT_EQ(line.substr(line.size() - ending.size()), ending) << line;
        if (c.windowsMs > 0) {
            EXPECT_NE(line.find(" and the Windows side buffers 30 ms;"), std::string::npos) << line;
        }
    }
}

TEST(DropoutReportTest, NoStreamFormatMeansNoBlockLength) {
    DropoutReport report;
    report.overflows = 1;
    report.maxGapNs = 3 * kMs;
    // A default context has no block length, so the line shows 0.0 ms while the 3 ms gap is still
    // reported.
    const std::string line = dropoutLine(report, "t", DropoutContext{});
    EXPECT_NE(line.find("waited up to 3 ms for a block of 0.0 ms"), std::string::npos) << line;
}

// A JACK server whose period grew past the opened block: the audio thread is judged by the period the
// server runs, and the line names the audio system the stream runs through.
TEST(DropoutReportTest, JudgedByTheServerPeriodAndNamingTheAudioSystem) {
    DropoutReport report;
    report.startedAt = report.lastEventAt = 5;
    report.lateBlocks = 1;
    report.maxGapNs = 45 * kMs;
    report.maxProcessNs = 1 * kMs;
    DropoutContext context = k48k256;
    // 2048 frames at 48000 Hz is 42.7 ms, so the 45 ms wait is judged on time rather than against
    // the 5.3 ms block.
    context.serverPeriodFrames = 2048;
    context.audioSystem = "the JACK server";
    const std::string line = dropoutLine(report, "t", context);
    EXPECT_NE(line.find("waited up to 45 ms for a block of 42.7 ms"), std::string::npos) << line;
    EXPECT_NE(line.find("; it was on time, so the audio was lost before it reached the service -- in the driver or "
                        "the JACK server"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("Windows audio"), std::string::npos) << line;
}

} // namespace dropout_report_test
} // namespace
