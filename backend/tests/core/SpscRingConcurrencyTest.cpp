// The sample ring with a real producer and consumer thread: every sample arrives once and in order,
// and (under ThreadSanitizer) the counters' acquire/release pairs publish the samples.
#include "core/SpscRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {
namespace spsc_ring_concurrency_test {
using namespace vantorel;

namespace {

float sampleNumber(std::uint64_t n) {
    return static_cast<float>(n % (1u << 24));
}

TEST(SpscRingConcurrency, ProducerAndConsumerThreadsPassEverySampleInOrder) {
    auto ring = makeSpscRing(4096);
    constexpr std::uint64_t kTotal = 1u << 21;
    std::atomic<bool> failed{false};

    std::thread producer([&] {
        std::mt19937 random(1);
        std::uniform_int_distribution<std::size_t> size(1, 700);
        std::vector<float> block(700);
        std::uint64_t next = 0;
        while (next < kTotal && !failed.load(std::memory_order_relaxed)) {
            const std::size_t want = std::min<std::uint64_t>(size(random), kTotal - next);
            for (std::size_t i = 0; i < want; ++i) block[i] = sampleNumber(next + i);
            const std::size_t stored = ring->write(block.data(), want);
            if (stored > want) failed = true;
            next += stored;  // a real input callback drops the rest; here it is offered again
            if (stored < want) std::this_thread::yield();
        }
    });

    std::mt19937 random(2);
    std::uniform_int_distribution<std::size_t> size(1, 900);
    std::vector<float> out(900);
    std::uint64_t expected = 0;
    while (expected < kTotal && !failed.load()) {
        const std::size_t held = ring->filled();
        ASSERT_LE(held, ring->capacity);
        const std::size_t ask = size(random);
        const std::size_t got = ring->read(out.data(), ask);
        ASSERT_GE(got, std::min(ask, held));  // the producer only adds while we read
        for (std::size_t i = 0; i < got; ++i) {
            if (out[i] != sampleNumber(expected)) {
                failed = true;
                FAIL() << "sample " << expected << " read as " << out[i];
            }
            ++expected;
        }
        if (got < ask) std::this_thread::yield();
    }
    producer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(ring->readTotal.load(), kTotal);
    EXPECT_EQ(ring->writeTotal.load(), kTotal);
    EXPECT_EQ(ring->filled(), 0u);
}

} // namespace

} // namespace spsc_ring_concurrency_test
} // namespace
