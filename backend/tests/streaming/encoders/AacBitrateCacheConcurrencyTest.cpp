// Two threads asking for the same AAC bitrates at once: one probe, one answer for both.
#include "streaming/encoders/AacBitrateCache.h"

#include "streaming/StreamConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
namespace aac_bitrate_cache_concurrency_test {
using namespace vantorel;
using namespace vantorel::platform;

namespace {

// Wraps the real transform only to count probes: a call for index 0 starts a fresh enumeration of
// output types, so each probe adds one however many types follow.
class CountingTransform final : public AacTransform {
public:
    explicit CountingTransform(std::atomic<int>& probes)
        : AacTransform({codecSampleRates(StreamCodec::Aac), aacBitrateList()}), probes_(probes) {}
    AacStatus getOutputAvailableType(std::size_t index, AacMediaType& type) const override {
        if (index == 0) ++probes_;
        return AacTransform::getOutputAvailableType(index, type);
    }

private:
    std::atomic<int>& probes_;
};

} // namespace

TEST(AacBitrateCacheConcurrency, TwoThreadsAskingAtOnceProbeOnce) {
    // Twenty rounds, each with a fresh cache and counter, because a race may show only in some
    // interleavings.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> probes{0};
        AacBitrateCache cache([&probes] { return std::make_unique<CountingTransform>(probes); });
        std::atomic<int> ready{0};
        std::vector<std::int32_t> answers[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                // Both leave the start line together; spinning, not sleeping.
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                // Thread 0 asks with 1 channel and thread 1 with 0, which the cache also takes as
                // mono, so both land on one entry and must share a single probe.
                answers[t] = cache.bitrates(48000, t == 0 ? 1 : 0);
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(probes.load(), 1) << "round " << round;
        // At 48000 Hz mono the offered list stops at 256.
        EXPECT_EQ(answers[0], (std::vector<std::int32_t>{64, 96, 128, 160, 192, 256}));
        EXPECT_EQ(answers[1], answers[0]);
    }
}

} // namespace aac_bitrate_cache_concurrency_test
} // namespace
