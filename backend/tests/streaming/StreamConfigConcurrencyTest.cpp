// The codec rate table is built on first use, which may come from several stream workers and the
// control surface at once. This is the only test of the executable, so its threads make the first use.
#include "streaming/StreamConfig.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace stream_config_concurrency_test {
using namespace vantorel;

namespace {

TEST(StreamConfigConcurrencyTest, RateTableBuiltOnceWhenManyThreadsAskFirst) {
    constexpr std::size_t kThreads = 8;
    constexpr std::array<std::int32_t, 5> kCodes = {0, 1, 2, 3, 7};
    std::latch start(kThreads);
    std::array<std::array<const std::vector<std::int32_t>*, kCodes.size()>, kThreads> seen{};
    std::array<std::string, kThreads> refusals;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t c = 0; c < kCodes.size(); ++c) seen[t][c] = &codecSampleRates(static_cast<StreamCodec>(kCodes[c]));
            refusals[t] = checkSampleRate(StreamCodec::Opus, 44100);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::int32_t> opus = {8000, 12000, 16000, 24000, 48000};
    for (std::size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        for (std::size_t c = 0; c < kCodes.size(); ++c) EXPECT_EQ(seen[t][c], seen[0][c]) << "one table for all";
        EXPECT_EQ(*seen[t][2], opus);
        EXPECT_EQ(seen[t][4], seen[t][0]) << "an unknown code reads the mp3 row";
        EXPECT_EQ(refusals[t], "opus cannot encode at 44100 Hz; it supports 8000, 12000, 16000, 24000 and 48000 Hz");
    }
}

} // namespace

} // namespace stream_config_concurrency_test
} // namespace
