// One request's budget: 10 s for its head and 30 s for all of it from the moment it began, 12 MiB read for
// it at most, and a reply taken within 30 s, at the floor after its first 2 s and with progress every 10 s.
// The bytes' content never matters, so the budget is driven here by counts and times alone.
#include "web/http/RequestBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {
namespace request_budget_test {
using namespace vantorel;
using Verdict = RequestBudget::Verdict;
using Clock = RequestBudget::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const Clock::time_point kStart{};

} // namespace

TEST(RequestBudget, TheHeadHasTenSecondsAndTheWholeRequestThirtyFromItsBeginningWhateverItsBytes) {
    RequestBudget budget(kStart);
    EXPECT_EQ(budget.headDeadline(), kStart + seconds(10));
    EXPECT_EQ(budget.requestDeadline(), kStart + seconds(30));
    // Bytes as they come move neither.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(budget.received(1000), Verdict::pass);
    EXPECT_EQ(budget.headDeadline(), kStart + seconds(10));
    EXPECT_EQ(budget.requestDeadline(), kStart + seconds(30));
    EXPECT_EQ(budget.describe(Verdict::headTooSlow), "request head not complete within 10 s");
    EXPECT_EQ(budget.describe(Verdict::requestTooSlow), "request not complete within 30 s");
}

TEST(RequestBudget, AtMost12MiBAreReadForOneRequest) {
    RequestBudget budget(kStart);
    constexpr std::size_t bound = 12 * 1024 * 1024;
    EXPECT_EQ(budget.received(bound - 1), Verdict::pass);
    EXPECT_EQ(budget.received(1), Verdict::pass);
    EXPECT_EQ(budget.received(1), Verdict::requestTooLarge);
    EXPECT_EQ(budget.describe(Verdict::requestTooLarge), "request larger than 12 MiB");
    // The next request starts from nothing.
    EXPECT_EQ(RequestBudget(kStart + seconds(1)).bytesRead(), 0u);
}

TEST(RequestBudget, AReplyIsTakenAtTheFloorAfterItsGraceWithProgressEveryTenSecondsAndWithinItsTime) {
    RequestBudget budget(kStart);
    constexpr std::size_t floor = RequestBudget::kReplyFloorBytesPerSecond;
    const Clock::time_point replyStart = kStart + seconds(3);
    budget.replyStarts(replyStart);
    EXPECT_EQ(budget.replyDeadline(), replyStart + seconds(2)); // the grace alone
    struct Step {
        std::size_t taken;        // bytes taken at this step
        Clock::duration at;       // after the reply's start
        Clock::duration deadline; // after the reply's start
    };
    // Each byte taken earns the time the floor gives it; a pause of 10 s ends it however far ahead it is;
    // never beyond the reply's whole time.
    const Step steps[] = {
        {floor / 2, milliseconds(500), milliseconds(2500)},
        {floor / 2, seconds(1), seconds(3)},
        {9 * floor, seconds(2), seconds(12)},
        {20 * floor, seconds(3), seconds(13)}, // well ahead of the floor: progress within 10 s still counts
        {70 * floor, seconds(12), seconds(22)},
        {1, seconds(21), seconds(30)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(step.at).count());
        budget.replySent(step.taken, replyStart + step.at);
        EXPECT_EQ(budget.replyDeadline() - replyStart, step.deadline);
    }
    // A send that took nothing is no progress.
    budget.replySent(0, replyStart + seconds(25));
    EXPECT_EQ(budget.replyDeadline() - replyStart, seconds(30));
    EXPECT_EQ(budget.describeLateReply(), "reply not taken at 8 KiB/s or within 30 s");
}

TEST(RequestBudget, ShorterLimitsSetForTestsHoldForRequestsBegunAfterwards) {
    const RequestBudget before(kStart);
    RequestBudget::setLimitsForTesting({milliseconds(1500), seconds(4), 1024});
    const RequestBudget after(kStart);
    RequestBudget::resetLimitsForTesting();
    EXPECT_EQ(before.headDeadline(), kStart + seconds(10));
    EXPECT_EQ(after.headDeadline(), kStart + milliseconds(1500));
    EXPECT_EQ(after.requestDeadline(), kStart + seconds(4));
    EXPECT_EQ(after.describe(Verdict::headTooSlow), "request head not complete within 1.5 s");
    EXPECT_EQ(RequestBudget(kStart).headDeadline(), kStart + seconds(10));
}

} // namespace request_budget_test
} // namespace
