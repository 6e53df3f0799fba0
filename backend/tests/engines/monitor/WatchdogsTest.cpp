/*
 * Tests the watchdog helpers: the restart backoff schedule, stall detection from audio callback
 * times, xrun episodes, and the exact log texts. A WatchdogEpisode carries the state from one call
 * to the next. checkStall and checkXrun only return a verdict. The caller performs the restart and
 * then calls applyBackoff to record it and set the next due time. The tests copy that order:
 * check, then applyBackoff when a restart is reported.
 */
#include "engines/monitor/Watchdogs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace watchdogs_test {
using namespace vantorel;

namespace {

// Every time in these tests is an int64 count of nanoseconds, and these two constants scale
// seconds and milliseconds.
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

} // namespace

TEST(BackoffTest, TextNamesTheWaitsAndTheCeiling) {
    EXPECT_EQ(backoffText(), "5, 10, 20, 40 s and then every 60 s");
    EXPECT_EQ(backoffText().size(), 35u);
}

// Each applyBackoff call counts one restart and sets nextRestartAt to the given time plus the
// current wait. The wait doubles from 5 s and stops at 60 s, so the gaps read 5, 10, 20, 40, 60,
// 60, 60.
TEST(BackoffTest, WaitsDoubleUpToTheCeilingAfterEveryRestart) {
    WatchdogEpisode episode;
    std::vector<int64_t> waits;
    int64_t at = 100 * kS;
    for (int i = 0; i < 7; ++i) {
        applyBackoff(episode, at);
        waits.push_back((episode.nextRestartAt - at) / kS);
        // The next call is made at the due time, so every measured gap is exactly one wait.
        at = episode.nextRestartAt;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 60, 60, 60}));
    EXPECT_EQ(episode.restarts, 7);
}

// A side is named only when the streams are separate; with one stream the flags are ignored and
// the text is empty.
TEST(SidesTest, NamedOnlyForSeparateStreams) {
    struct Case {
        bool separate, out, in;
        const char* text;
    } cases[] = {
        {true, true, true, " on both cards"}, {true, true, false, " on the output card"},
        {true, false, true, " on the input card"}, {true, false, false, ""}, {false, true, true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sidesText(c.separate, c.out, c.in), c.text);
}

TEST(CheckStallTest, SilenceOverOneAndAHalfSecondsOpensAnEpisode) {
    struct Case {
        int64_t gap;
        StallAction action;
    } cases[] = {{1'500'000'000, StallAction::None}, {1'500'000'001, StallAction::Started}, {3 * kS, StallAction::Started}};
    for (const auto& c : cases) {
        WatchdogEpisode episode;
        const int64_t last = 50 * kS;
        const StallVerdict v = checkStall(episode, last + c.gap, last, 10 * kS);
        EXPECT_EQ(v.action, c.action) << c.gap;
        if (c.action == StallAction::Started) {
            EXPECT_TRUE(episode.active);
            // The episode is dated from the last callback, not from the moment the stall is
            // noticed, so the measured outage includes the detection delay.
            EXPECT_EQ(episode.startedAt, last);
            EXPECT_EQ(v.restartNumber, 1);
            // The Started verdict already names restart 1 and the first 5 s wait, before
            // applyBackoff has counted anything.
            EXPECT_EQ(v.backoffS, 5);
            EXPECT_EQ(v.silenceNs, c.gap);
        }
    }
}

TEST(CheckStallTest, NoCallbackTimeMeansNothingToCheck) {
    WatchdogEpisode episode;
    episode.idleSince = 7;
    // A last-callback time of 0 means nothing was recorded: no verdict, and idleSince is cleared.
    EXPECT_EQ(checkStall(episode, 100 * kS, 0, 0).action, StallAction::None);
    EXPECT_EQ(episode.idleSince, 0);
}

// A stream that never delivers: restarts at 0 (opening), then 5, 10, 20, 40, 60 s apart; each restart
// reopens the stream, which sets the last callback time and the open time to the restart.
TEST(CheckStallTest, SilentStreamIsRestartedOnTheBackoffSchedule) {
    WatchdogEpisode episode;
    int64_t open = kS;
    int64_t last = open;   // start stamps the last callback time with the open time
    std::vector<int64_t> restartTimes;
    // Polls every 100 ms from 1.1 s. With the open at 1 s, the poll at 2.5 s sees exactly 1.5 s of
    // silence, which is not enough, so the first restart falls at 2.6 s.
    for (int64_t now = kS + 100 * kMs; now < 250 * kS; now += 100 * kMs) {
        const StallVerdict v = checkStall(episode, now, last, open);
        if (v.action == StallAction::Started || v.action == StallAction::RestartDue) {
            // The verdict's restart number is always one past the restarts applyBackoff has
            // already counted.
            EXPECT_EQ(v.restartNumber, episode.restarts + 1);
            restartTimes.push_back(now);
            applyBackoff(episode, now);
            // Reopening resets both times to the restart, so only the backoff due time decides
            // when the next RestartDue comes.
            open = last = now;
        }
        // No callback ever comes after an open, so the episode can never end.
        EXPECT_NE(v.action, StallAction::Ended);
    }
    ASSERT_GE(restartTimes.size(), 6u);
    EXPECT_EQ(restartTimes[0], 2600 * kMs);   // first look beyond 1.5 s after the open
    const int64_t expectedWaits[] = {5, 10, 20, 40, 60};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(restartTimes[i + 1] - restartTimes[i], expectedWaits[i] * kS) << i;
    }
}

// Trace: the stall opens at 22 s with the last callback at 20 s. At 24 s a callback newer than the
// open stamps the start of the flow. Ten seconds later, at 34 s, the episode ends, and the outage
// is 24 − 20 = 4 s.
TEST(CheckStallTest, EndsTenSecondsAfterCallbacksFlowAgainAndMeasuresTheOutage) {
    WatchdogEpisode episode;
    const int64_t lastBefore = 20 * kS;
    ASSERT_EQ(checkStall(episode, 22 * kS, lastBefore, 0).action, StallAction::Started);
    applyBackoff(episode, 22 * kS);
    const int64_t open = 22 * kS;   // the restart reopened the stream
    // A callback older than the open does not count as recovery.
    EXPECT_EQ(checkStall(episode, 23 * kS, open, open).action, StallAction::None);
    EXPECT_EQ(episode.stampNs, 0);
    // Flowing from 24 s on.
    EXPECT_EQ(checkStall(episode, 24 * kS, 24 * kS - kMs, open).action, StallAction::None);
    EXPECT_EQ(episode.stampNs, 24 * kS);
    EXPECT_EQ(checkStall(episode, 34 * kS - 1, 34 * kS - kMs, open).action, StallAction::None);
    const StallVerdict v = checkStall(episode, 34 * kS, 34 * kS - kMs, open);
    EXPECT_EQ(v.action, StallAction::Ended);
    EXPECT_EQ(v.durationNs, 24 * kS - lastBefore);
    EXPECT_EQ(v.restarts, 1);
    EXPECT_FALSE(episode.active);
    // After the end, backoffS reads 5, the first wait of the schedule.
    EXPECT_EQ(episode.backoffS, 5);
}

// Callbacks flow from 13 s. At 16 s the last callback is 2 s old, which clears the flow stamp and
// reports the silence. No restart happens until 17 s, the 12 s restart plus the 5 s wait.
TEST(CheckStallTest, ANewSilenceBeforeTheEndStartsTheFlowingTimeAgain) {
    WatchdogEpisode episode;
    ASSERT_EQ(checkStall(episode, 12 * kS, 10 * kS, 0).action, StallAction::Started);
    applyBackoff(episode, 12 * kS);
    checkStall(episode, 13 * kS, 13 * kS - kMs, 12 * kS);
    EXPECT_EQ(episode.stampNs, 13 * kS);
    // Silent again but the restart is not due yet: no restart, the silence is reported.
    const StallVerdict v = checkStall(episode, 16 * kS, 14 * kS, 12 * kS);
    EXPECT_EQ(v.action, StallAction::None);
    EXPECT_EQ(v.silenceNs, 2 * kS);
    EXPECT_EQ(episode.stampNs, 0);
    EXPECT_EQ(checkStall(episode, 17 * kS, 14 * kS, 12 * kS).action, StallAction::RestartDue);
}

// The boolean says that twenty blocks in a row reported an xrun. Such runs are ignored for less
// than 5 s after the last restart; at exactly 5 s an episode opens.
TEST(CheckXrunTest, NoEpisodeWithinFiveSecondsOfARestart) {
    WatchdogEpisode episode;
    const int64_t lastRestart = 100 * kS;
    EXPECT_EQ(checkXrun(episode, true, lastRestart + 4 * kS, lastRestart).action, XrunAction::None);
    EXPECT_FALSE(episode.active);
    const XrunVerdict v = checkXrun(episode, true, lastRestart + 5 * kS, lastRestart);
    EXPECT_EQ(v.action, XrunAction::Open);
    EXPECT_EQ(v.restartNumber, 1);
    EXPECT_EQ(v.announcedWaitS, 5);
    EXPECT_TRUE(episode.active);
}

TEST(CheckXrunTest, ContinuingRunsRestartAtTheScheduleAfterTheOpening) {
    WatchdogEpisode episode;
    std::vector<int64_t> restarts;
    const int64_t opened = 50 * kS;
    // Polls every 50 ms with runs on every call. The restart offsets are the running sums of the
    // waits: 0, 5, 15, 35, 75, then every 60 s.
    for (int64_t now = opened; now <= opened + 260 * kS; now += 50 * kMs) {
        const XrunVerdict v = checkXrun(episode, true, now, 0);
        if (v.action == XrunAction::Open || v.action == XrunAction::Again) {
            EXPECT_EQ(v.restartNumber, int32_t(restarts.size()) + 1);
            restarts.push_back((now - opened) / kS);
            applyBackoff(episode, now);
        }
    }
    EXPECT_EQ(restarts, (std::vector<int64_t>{0, 5, 15, 35, 75, 135, 195, 255}));
}

TEST(CheckXrunTest, EndsTenSecondsAfterTheLaterOfLastRunAndLastRestart) {
    WatchdogEpisode episode;
    ASSERT_EQ(checkXrun(episode, true, 10 * kS, 0).action, XrunAction::Open);
    // The restart is recorded at 11 s, so the next one is due at 16 s, and the run at 13 s only
    // stamps the time.
    applyBackoff(episode, 11 * kS);   // the restart took a second
    checkXrun(episode, true, 13 * kS, 0);   // a run, restart not due yet
    EXPECT_EQ(episode.stampNs, 13 * kS);
    EXPECT_EQ(checkXrun(episode, false, 23 * kS - 1, 0).action, XrunAction::None);
    // The end comes 10 s after the later of the last run (13 s) and the restart (11 s). The
    // duration, 13 − 10 = 3 s, runs from the opening to the last run.
    const XrunVerdict v = checkXrun(episode, false, 23 * kS, 0);
    EXPECT_EQ(v.action, XrunAction::Ended);
    EXPECT_EQ(v.durationNs, 3 * kS);
    EXPECT_EQ(v.restarts, 1);
    EXPECT_FALSE(episode.active);
}

// Durations print to one decimal, so 12.34 s becomes 12.3 and 4.26 s becomes 4.3. The true flag in
// stallStartedLine selects the "none at all since the stream was opened" wording.
TEST(WatchdogLinesTest, ExactTexts) {
    EXPECT_EQ(xrunOpenLine(" on the input card"),
              "VantorelEngine: twenty blocks in a row reported an xrun on the input card -- restarting the stream "
              "now; if they go on, again after 5, 10, 20, 40 s and then every 60 s");
    XrunVerdict x;
    x.durationNs = 12'340'000'000;
    x.restarts = 2;
    EXPECT_EQ(xrunEndedLine(x, 40, 3),
              "VantorelEngine: the xruns have stopped -- the stream has run 10.0 s without twenty in a row; they "
              "went on for 12.3 s, 2 restart(s), 40 underflow(s) and 3 overflow(s) counted meanwhile");
    EXPECT_EQ(xrunRestartFailedLine(2, "rtaudio openStream: gone"),
              "VantorelEngine: xrun restart #2 failed: rtaudio openStream: gone -- the start retry takes over");
    EXPECT_EQ(xrunRestartedLine(1, 5),
              "VantorelEngine: xrun restart #1: the stream is open again; the next restart follows in 5 s if the "
              "xruns go on");
    EXPECT_EQ(stallStartedLine("", true, 1'600'000'000),
              "VantorelEngine: audio callbacks stopped -- none at all since the stream was opened 1.6 s ago. "
              "Restarting the stream now; while it stays silent, again after 5, 10, 20, 40 s and then every 60 s");
    EXPECT_EQ(stallStartedLine(" on both cards", false, 2'000'000'000),
              "VantorelEngine: audio callbacks stopped on both cards -- the last one came 2.0 s ago. Restarting the "
              "stream now; while it stays silent, again after 5, 10, 20, 40 s and then every 60 s");
    EXPECT_EQ(stallRestartedLine(3, 20),
              "VantorelEngine: stall restart #3: the stream is open again; the next restart follows in 20 s unless "
              "its callbacks come");
    EXPECT_EQ(stallRestartFailedLine(1, "x"), "VantorelEngine: stall restart #1 failed: x -- the start retry takes over");
    StallVerdict s;
    s.durationNs = 4'260'000'000;
    s.restarts = 1;
    EXPECT_EQ(stallEndedLine(s), "VantorelEngine: audio callbacks are back and have run for 10.0 s -- they had "
                                 "stopped for 4.3 s; 1 restart(s) of the stream");
}

} // namespace watchdogs_test
} // namespace
