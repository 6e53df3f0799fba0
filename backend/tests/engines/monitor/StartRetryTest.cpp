/*
 * Drives StartRetry::step with a synthetic nanosecond clock in 200 ms steps, as the analyser
 * would. The first step while stopped only arms a retry, and attempts then follow waits that
 * double from 5 s and are capped at 300 s. A failure text is logged once as a warning until it
 * changes, unknown exceptions are logged at each attempt, and recovery is announced. Seeing the
 * engine running clears the error and resets the schedule.
 */
#include "engines/monitor/StartRetry.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace start_retry_test {
using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

// Nanoseconds per second.
constexpr int64_t kS = 1'000'000'000;

// Drives the retry the way the analyser does: one step per 200 ms cycle of a synthetic clock.
struct RetryRig {
    StartRetry retry;
    int64_t now = 1000 * kS;
    bool running = false;
    bool wanted = true;
    std::string failure = "rtaudio openStream: no such device";
    bool succeedNext = false;
    std::vector<int64_t> attempts;   // seconds after the first cycle
    int64_t firstCycle = now;

    // The start callback records the attempt in whole seconds since firstCycle, then either marks
    // the engine running or throws the current failure text.
    StartRetry::Outcome cycle(Poco::Logger& logger) {
        return retry.step(
            logger, [this] { return now; }, [this] { return running; }, wanted, [this] {
                attempts.push_back((now - firstCycle) / kS);
                if (succeedNext) {
                    running = true;
                    return;
                }
                throw std::runtime_error(failure);
            });
    }
    void runUntil(Poco::Logger& logger, int64_t untilS) {
        // Steps every 200 ms up to and including untilS seconds after firstCycle. now is not
        // reset, so successive calls continue the same run.
        for (; now - firstCycle <= untilS * kS; now += kS / 5) cycle(logger);
    }
};

} // namespace

TEST(StartRetryTest, FailingStartsFollowTheScheduleAndLogTheirTextOnce) {
    LogCapture log("vantorel.test.retry");
    RetryRig rig;
    rig.runUntil(log.logger(), 1000);
    // The gaps are 5, 10, 20, 40, 80, 160, then 300 and 300.
    EXPECT_EQ(rig.attempts, (std::vector<int64_t>{5, 15, 35, 75, 155, 315, 615, 915}));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"VantorelEngine: start retry failed: rtaudio openStream: no such device"}));
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
}

TEST(StartRetryTest, ANewTextIsLoggedOnceAndRecoveryIsAnnounced) {
    LogCapture log("vantorel.test.retry");
    RetryRig rig;
    rig.runUntil(log.logger(), 20);   // attempts at 5 and 15
    rig.failure = "rtaudio openStream: device busy";
    rig.runUntil(log.logger(), 80);   // 35 and 75
    rig.succeedNext = true;
    rig.runUntil(log.logger(), 200);  // 155 succeeds
    EXPECT_EQ(rig.attempts, (std::vector<int64_t>{5, 15, 35, 75, 155}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "VantorelEngine: start retry failed: rtaudio openStream: no such device",
                               "VantorelEngine: start retry failed: rtaudio openStream: device busy",
                               "VantorelEngine: audio stream is up again after a failed start",
                           }));
    EXPECT_TRUE(rig.retry.lastStartError.empty());
    EXPECT_EQ(rig.retry.retryAt, 0);

    // Stopped again and failing with the text of before: logged again, and the schedule starts at 5 s.
    rig.running = false;
    rig.succeedNext = false;
    rig.failure = "rtaudio openStream: device busy";
    rig.attempts.clear();
    rig.firstCycle = rig.now;
    rig.runUntil(log.logger(), 6);
    EXPECT_EQ(rig.attempts, (std::vector<int64_t>{5}));
    EXPECT_EQ(log.texts().back(), "VantorelEngine: start retry failed: rtaudio openStream: device busy");
}

TEST(StartRetryTest, NotWantedMeansNoAttemptAndNoLine) {
    LogCapture log("vantorel.test.retry");
    RetryRig rig;
    rig.wanted = false;
    rig.runUntil(log.logger(), 700);
    EXPECT_TRUE(rig.attempts.empty());
    EXPECT_TRUE(log.texts().empty());
}

TEST(StartRetryTest, UnknownExceptionsAreLoggedEveryTime) {
    LogCapture log("vantorel.test.retry");
    StartRetry retry;
    int64_t now = 10 * kS;
    auto step = [&] {
        return retry.step(
            log.logger(), [&] { return now; }, [] { return false; }, true, [] { throw 42; });
    };
    // A thrown int carries no text. The first step only arms, and the steps after 5 s and after
    // another 10 s both fail.
    EXPECT_EQ(step(), StartRetry::Outcome::Armed);
    now += 5 * kS;
    EXPECT_EQ(step(), StartRetry::Outcome::Failed);
    now += 10 * kS;
    EXPECT_EQ(step(), StartRetry::Outcome::Failed);
    EXPECT_EQ(log.texts(), (std::vector<std::string>(2, "VantorelEngine: start retry failed (unknown exception)")));
}

TEST(StartRetryTest, ARunningEngineResetsTheSchedule) {
    LogCapture log("vantorel.test.retry");
    RetryRig rig;
    rig.runUntil(log.logger(), 40);   // 5, 15, 35: the wait is now 40 s
    // After attempts at 5, 15 and 35 s, the next wait is 40 s. One cycle that sees the engine
    // running puts it back to 5 and clears retryAt.
    EXPECT_EQ(rig.retry.retryDelayS, 40);
    rig.running = true;
    rig.cycle(log.logger());
    EXPECT_EQ(rig.retry.retryDelayS, 5);
    EXPECT_EQ(rig.retry.retryAt, 0);
}

} // namespace start_retry_test
} // namespace
