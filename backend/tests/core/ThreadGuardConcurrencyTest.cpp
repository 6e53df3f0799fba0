// Several worker threads dying at the same time each get their own complete report.
#include "core/ThreadGuard.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace thread_guard_concurrency_test {
// Eight threads each throw their own cause at about the same time; every report must be present
// and complete, one per thread.
TEST(ThreadGuardConcurrency, SimultaneousDeathsAreEachReportedOnce) {
    vantorel::test::LogCapture log("vantorel.thread");
    constexpr int kThreads = 8;
    std::vector<std::string> names;
    for (int i = 0; i < kThreads; ++i) names.push_back("worker " + std::to_string(i));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // names is only read here and outlives every thread, because all are joined before the
        // function ends.
        threads.emplace_back([&names, i] {
            vantorel::runGuarded(names[i].c_str(), [i] { throw std::runtime_error("cause " + std::to_string(i)); });
        });
    }
    for (auto& t : threads) t.join();

    auto texts = log.texts();
    // Reports arrive in no fixed order; sorting lines them up with worker 0 to 7, since each index
    // is one digit.
    std::sort(texts.begin(), texts.end());
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(texts[i], "thread 'worker " + std::to_string(i) + "' died of an unhandled exception: cause " +
                                std::to_string(i) + " -- that feature has stopped, the service keeps running");
    }
}

} // namespace thread_guard_concurrency_test
} // namespace
