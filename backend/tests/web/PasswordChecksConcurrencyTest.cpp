// The pool of password checks from many threads at once: waiting and callback forms, refusals, the
// minute's report and the pool's end, each check told exactly once.
#include "web/PasswordChecks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace password_checks_concurrency_test {
using namespace vantorel;
using Outcome = PasswordChecks::Outcome;

TEST(PasswordChecksConcurrency, EveryCheckIsToldOnceWhateverTheThreadsDo) {
    constexpr int kThreads = 6;
    constexpr int kChecksPerThread = 150;
    PasswordChecks::Limits limits = PasswordChecks::kLimits;
    // Small bounds, so that refusals and displacements happen all the time.
    limits.queuedPerClient = 2;
    limits.queuedInTotal = 6;
    limits.reportEvery = std::chrono::milliseconds(5);
    // The strangers' rate and the longest wait short enough to come into play within the test.
    limits.strangerChecksPerSecond = 2000;
    limits.maxWait = std::chrono::milliseconds(20);
    auto pool = std::make_unique<PasswordChecks>(limits);

    std::vector<std::atomic<int>> told(kThreads * kChecksPerThread);
    std::atomic<int> accepted{0};
    std::atomic<int> acceptedTold{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChecksPerThread; ++i) {
                const int index = t * kChecksPerThread + i;
                const std::string client = "client" + std::to_string((t + i) % 9);
                const bool right = i % 5 == 0;
                auto check = [right] { return right; };
                if (i % 3 == 0) {
                    const Outcome outcome = pool->run(client, check);
                    ++told[static_cast<std::size_t>(index)];
                    if (outcome == Outcome::accepted) ++accepted;
                } else {
                    pool->submit(client, check, [&, index](Outcome outcome) {
                        ++told[static_cast<std::size_t>(index)];
                        if (outcome == Outcome::accepted) ++acceptedTold;
                    });
                }
                if (i % 10 == 0) {
                    (void)pool->knownClient(client);
                    pool->reportIfDue();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The end refuses what still waits and tells everything before it returns.
    pool.reset();
    for (std::size_t i = 0; i < told.size(); ++i) ASSERT_EQ(told[i].load(), 1) << "check " << i;
    EXPECT_GT(accepted.load() + acceptedTold.load(), 0);
}

} // namespace password_checks_concurrency_test
} // namespace
