// Stream workers that reach LAME's first load together: the library is opened once, the load line is
// written once, and every worker sees the finished table.
#include "streaming/encoders/LameLibrary.h"
#include "streaming/encoders/Mp3Encoder.h"

#include "support/Deadline.h"
#include "support/FakeLame.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace lame_library_concurrency_test {
using namespace vantorel;
using vantorel::test::FakeLame;
using vantorel::test::LogCapture;

namespace {

constexpr int kWorkers = 8;

// Starts kWorkers threads that wait until all are running, then each call `work` once.
template <typename Work>
void runTogether(Work work) {
    const vantorel::test::Deadline deadline("the workers' first load", std::chrono::seconds(60));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            work(i);
        });
    }
    while (ready.load() < kWorkers) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();
}

} // namespace

TEST(LameLibraryConcurrency, EightWorkersAtTheFirstLoadLoadOnceAndWriteOneLine) {
    struct Case {
        std::string file;
        bool usable;
    };
    const Case cases[] = {
        {FakeLame::complete(), true},
        {FakeLame::withoutMsgfAndClose(), false},
        {std::string(VANTOREL_TEST_LIBRARY_DIR) + "/absent/libmp3lame.so.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log("vantorel.stream");
        LameLibrary library(c.file);
        std::vector<std::string> reasons(kWorkers);
        std::vector<const LameEntryPoints*> tables(kWorkers);
        std::vector<int> usable(kWorkers);
        runTogether([&](int i) {
            // Half of them ask for the reason first, as a worker whose init failed does.
            if (i % 2) reasons[i] = mp3UnavailableReason(library);
            usable[i] = library.usable() ? 1 : 0;
            tables[i] = &library.entryPoints();
            if (!(i % 2)) reasons[i] = mp3UnavailableReason(library);
        });
        ASSERT_EQ(log.lines().size(), 1u);
        for (int i = 0; i < kWorkers; ++i) {
            EXPECT_EQ(usable[i], c.usable ? 1 : 0) << i;
            EXPECT_EQ(reasons[i], reasons[0]) << i;
            EXPECT_EQ(tables[i], tables[0]) << i;
            if (c.usable) {
                EXPECT_NE(tables[i]->lame_close, nullptr) << i;
            }
        }
        EXPECT_EQ(reasons[0].empty(), c.usable);
    }
}

} // namespace lame_library_concurrency_test
} // namespace
