// A request's budget on its connection's reads: 10 s for its head and 30 s for all of it, from the
// connection's start for the first request and from the first read after the previous handler returned
// for each later one, and 12 MiB read for it at most; given up for the WebSocket's handshake. The bytes'
// content never matters, so the budget is driven here by reads and counts alone.
#include "web/http/RequestBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace vantorel;
using Verdict = RequestBudget::Verdict;
using Clock = RequestBudget::Clock;
using std::chrono::seconds;

namespace {

const Clock::time_point kStart{};

} // namespace

TEST(RequestBudget, TheDeadlinesRunFromTheConnectionThenFromTheFirstReadAfterEachHandlerReturned) {
    RequestBudget budget(kStart);
    EXPECT_EQ(budget.deadline(), kStart + seconds(10));
    EXPECT_EQ(budget.lateVerdict(), Verdict::headTooSlow);
    EXPECT_FALSE(budget.idle());
    // Reads and bytes do not move it.
    budget.reading(kStart + seconds(4));
    ASSERT_EQ(budget.received(100), Verdict::pass);
    EXPECT_EQ(budget.deadline(), kStart + seconds(10));
    // Once the head is read, the whole request's time holds for the body and its framing.
    budget.headRead(false, kStart + seconds(5));
    EXPECT_EQ(budget.deadline(), kStart + seconds(30));
    EXPECT_EQ(budget.lateVerdict(), Verdict::requestTooSlow);
    for (int i = 6; i <= 40; ++i) {
        budget.reading(kStart + seconds(i));
        ASSERT_EQ(budget.received(1), Verdict::pass);
        ASSERT_EQ(budget.deadline(), kStart + seconds(30)) << "after a byte at " << i << " s";
    }

    // Between requests nothing is awaited: the kept-alive connection idles.
    budget.handlerReturned();
    EXPECT_TRUE(budget.idle());
    EXPECT_FALSE(budget.deadline());
    // The next request's time runs from the first read asked for it, whatever the bytes (a head that came
    // in part with the previous request, blank lines, a body) and whether any come at all.
    budget.reading(kStart + seconds(100));
    EXPECT_FALSE(budget.idle());
    EXPECT_EQ(budget.deadline(), kStart + seconds(110));
    budget.reading(kStart + seconds(105));
    EXPECT_EQ(budget.deadline(), kStart + seconds(110));
    budget.headRead(false, kStart + seconds(106));
    EXPECT_EQ(budget.deadline(), kStart + seconds(130));

    // A head the library held whole already (it came with the previous request's bytes) needed no read:
    // its request's time runs from when it was read, through the reads of its body.
    budget.handlerReturned();
    budget.headRead(false, kStart + seconds(200));
    EXPECT_EQ(budget.deadline(), kStart + seconds(230));
    budget.reading(kStart + seconds(201));
    EXPECT_EQ(budget.deadline(), kStart + seconds(230));
    EXPECT_EQ(budget.lateVerdict(), Verdict::requestTooSlow);
}

TEST(RequestBudget, AtMost12MiBAreReadForOneRequestWhoeverReadsThem) {
    constexpr std::size_t kMax = 12 * 1024 * 1024;
    struct Case {
        const char* what;
        std::size_t beforeHead; // read while the head was awaited
        std::size_t afterHead;  // read by the handler, or for the body's framing
        Verdict verdict;
    };
    const Case cases[] = {
        {"exactly 12 MiB", 64 * 1024, kMax - 64 * 1024, Verdict::pass},
        {"one byte more", 64 * 1024, kMax - 64 * 1024 + 1, Verdict::requestTooLarge},
        {"all before the head's end", kMax + 1, 0, Verdict::requestTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestBudget budget(kStart);
        Verdict verdict = budget.received(c.beforeHead);
        if (verdict == Verdict::pass) {
            budget.headRead(false, kStart);
            verdict = budget.received(c.afterHead);
        }
        EXPECT_EQ(verdict, c.verdict);
    }

    // Each request has its own 12 MiB.
    RequestBudget budget(kStart);
    for (int request = 0; request < 3; ++request) {
        budget.reading(kStart + seconds(request));
        ASSERT_EQ(budget.received(kMax / 2), Verdict::pass);
        budget.headRead(false, kStart + seconds(request));
        ASSERT_EQ(budget.received(kMax / 2), Verdict::pass) << "request " << request;
        budget.handlerReturned();
    }
}

TEST(RequestBudget, TheWebSocketsHandshakeGivesTheBudgetUpUntilItsHandlerReturns) {
    RequestBudget budget(kStart);
    ASSERT_EQ(budget.received(300), Verdict::pass);
    budget.headRead(true, kStart);
    // Frames, as long and as late as they come.
    budget.reading(kStart + seconds(3600));
    EXPECT_FALSE(budget.deadline());
    EXPECT_FALSE(budget.idle());
    EXPECT_EQ(budget.received(64 * 1024 * 1024), Verdict::pass);
    budget.handlerReturned();
    budget.reading(kStart + seconds(4000));
    EXPECT_EQ(budget.deadline(), kStart + seconds(4010));
}

TEST(RequestBudget, ShorterLimitsSetForTestsHoldForConnectionsAcceptedAfterwards) {
    RequestBudget before(kStart);
    RequestBudget::setLimitsForTesting({std::chrono::milliseconds(1500), seconds(3), 1024});
    RequestBudget after(kStart);
    RequestBudget::resetLimitsForTesting();

    EXPECT_EQ(before.deadline(), kStart + seconds(10));
    EXPECT_EQ(after.deadline(), kStart + std::chrono::milliseconds(1500));
    EXPECT_EQ(after.describe(after.lateVerdict()), "request head not complete within 1.5 s");
    after.headRead(false, kStart);
    EXPECT_EQ(after.deadline(), kStart + seconds(3));
    EXPECT_EQ(after.describe(after.lateVerdict()), "request not complete within 3 s");
    EXPECT_EQ(after.received(1025), Verdict::requestTooLarge);
    EXPECT_EQ(after.describe(Verdict::requestTooLarge), "request larger than 1 KiB");
    EXPECT_EQ(before.describe(Verdict::requestTooLarge), "request larger than 12 MiB");
    EXPECT_EQ(RequestBudget(kStart).deadline(), kStart + seconds(10));
}

TEST(RequestBudget, AReplyIsTakenAtTheFloorAfterItsGraceAndWithinItsTimeUntilTheNextRequestBegins) {
    RequestBudget budget(kStart);
    budget.headRead(false, kStart + seconds(1));
    constexpr std::size_t floor = RequestBudget::kReplyFloorBytesPerSecond;
    // The reply's clock starts at its first send; each byte taken earns the time the floor gives it, up to
    // the reply's whole time.
    const Clock::time_point replyStart = kStart + seconds(3);
    struct Step {
        std::size_t takenSoFar;
        Clock::duration deadline; // after the reply's start
    };
    const Step steps[] = {
        {0, seconds(2)}, // the grace alone
        {floor / 2, std::chrono::milliseconds(2500)},
        {floor, seconds(3)}, // a second's worth
        {10 * floor, seconds(12)},
        {100 * floor, seconds(30)}, // never beyond the reply's time
    };
    EXPECT_EQ(budget.replyDeadline(replyStart), replyStart + seconds(2));
    std::size_t taken = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.takenSoFar);
        budget.replySent(step.takenSoFar - taken);
        taken = step.takenSoFar;
        EXPECT_EQ(budget.replyDeadline(replyStart + seconds(1)) - replyStart, step.deadline);
    }
    // The last of the reply after the handler returned still counts against the same reply.
    budget.handlerReturned();
    EXPECT_EQ(budget.replyDeadline(kStart + seconds(40)), replyStart + seconds(30));
    // The next request begins: its reply has a clock of its own.
    budget.reading(kStart + seconds(50));
    EXPECT_EQ(budget.replyDeadline(kStart + seconds(51)), kStart + seconds(53));
    // No reply bound on a WebSocket's frames.
    budget.headRead(true, kStart + seconds(60));
    EXPECT_FALSE(budget.replying());
}
