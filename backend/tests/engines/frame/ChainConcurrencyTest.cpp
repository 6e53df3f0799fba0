// The chain's hand-offs between control threads and the audio thread, run under ThreadSanitizer: order
// rows published while blocks run, stage reset requests, and the parameter lock.
#include "engines/control/ParamLock.h"
#include "engines/frame/ProcessChain.h"
#include "engines/control/StageRequest.h"
#include "engines/host/VantorelEngine.h"
#include "support/BoundedWait.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
namespace chain_concurrency_test {
using namespace vantorel;

TEST(ChainConcurrency, OrderRowsPublishedWhileBlocksRunAreAlwaysRunnable) {
    VantorelEngine engine{EngineConfig{}};
    engine.prepareOffline(64);
    std::atomic<bool> stop{false};
    std::vector<float> in(64 * 2, 0.25f), out(in.size());
    std::atomic<int> blocks{0};

    std::thread audio([&] {
        while (!stop.load()) {
            processChain(engine, out.data(), in.data(), 64, false);
            blocks.fetch_add(1);
        }
    });
    const std::vector<std::vector<std::string>> requests = {
        {"vst8", "vst7", "eq"}, {}, {"glue", "msc", "mbc", "vst1"}, {"bassmono", "stereo"}};
    for (int i = 0; i < 400; ++i) {
        engine.setChainOrder(requests[i % requests.size()]);
        if (i % 100 == 0) (void)engine.chainOrderJson();
    }
    EXPECT_TRUE(test::waitBounded([&] { return blocks.load() >= 50; })) << "the audio thread ran fewer than 50 blocks in 20 s";
    stop = true;
    audio.join();

    // Every slot ran exactly once in the last block, whatever row it read.
    const VstManager& slots = *engine.vstManager();
    uint64_t newest = 0;
    for (int slot = 1; slot <= 8; ++slot) newest = std::max(newest, slots.lastCallTicket(slot));
    for (int slot = 1; slot <= 8; ++slot) EXPECT_GT(slots.lastCallTicket(slot), newest - 8);
    EXPECT_EQ(out, in);
}

TEST(ChainConcurrency, ResetRequestsAreServedOnceWithWhatWasWrittenBeforeThem) {
    StageRequest request;
    double designed = 0.0;   // stands for coefficients a control thread writes before it posts
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread audio([&] {
        while (!stop.load()) {
            if (request.take()) {
                EXPECT_GT(designed, 0.0);   // visible through the post's release
                served.fetch_add(1);
            }
        }
    });
    for (int i = 1; i <= 200; ++i) {
        designed = i;   // written only before a post, read only after a take
        request.post();
        if (!test::waitBounded([&] { return served.load() >= i; })) {
            ADD_FAILURE() << "request " << i << " was not served within 20 s";
            break;
        }
    }
    stop = true;
    audio.join();
    EXPECT_EQ(served.load(), 200);
    EXPECT_FALSE(request.take());

    // Posts before one block collapse into one reset; a discarded request is not served.
    request.post();
    request.post();
    EXPECT_TRUE(request.take());
    EXPECT_FALSE(request.take());
    request.post();
    request.discard();
    EXPECT_FALSE(request.take());
}

TEST(ChainConcurrency, ParamLockSerialisesSetters) {
    std::mutex paramsMutex;
    long counter = 0;   // plain on purpose: only the lock keeps the two threads apart
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ParamLock lock(paramsMutex);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

} // namespace chain_concurrency_test
} // namespace
