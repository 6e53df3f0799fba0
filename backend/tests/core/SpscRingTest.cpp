// The sample ring between separate input and output callbacks, on one thread: what a write stores and
// drops, short reads, and sample order across many wraps of the slots.
#include "core/SpscRing.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {
namespace spsc_ring_test {
using namespace vantorel;

namespace {

// Consecutive sample numbers as floats (exact below 2^24).
std::vector<float> numbered(std::uint32_t first, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((first + i) % (1u << 24));
    return out;
}

TEST(SpscRing, StartsEmptyZeroedAndAligned) {
    auto ring = makeSpscRing(32768);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity, 32768u);
    EXPECT_EQ(ring->mask, 32767u);
    EXPECT_EQ(ring->filled(), 0u);
    EXPECT_EQ(ring->writeTotal.load(), 0u);
    EXPECT_EQ(ring->readTotal.load(), 0u);
    for (std::uint64_t i = 0; i < ring->capacity; ++i) ASSERT_EQ(ring->buffer[i], 0.0f) << i;
    // The object starts a cache line, so each counter owns its line within the allocation.
    const auto base = reinterpret_cast<std::uintptr_t>(ring.get());
    EXPECT_EQ(base % 64, 0u);
    const auto write = reinterpret_cast<std::uintptr_t>(&ring->writeTotal);
    const auto read = reinterpret_cast<std::uintptr_t>(&ring->readTotal);
    EXPECT_EQ(write % 64, 0u);
    EXPECT_EQ(read % 64, 0u);
    EXPECT_NE(write / 64, read / 64);
    EXPECT_GT(write / 64, reinterpret_cast<std::uintptr_t>(&ring->buffer) / 64);

    EXPECT_THROW(makeSpscRing(-1), std::length_error);
}

TEST(SpscRing, WriteStoresWhatFitsAndReportsIt) {
    auto ring = makeSpscRing(32768);
    const auto block = numbered(0, 40000);
    std::uint64_t inputOverflows = 0;  // what the input callback does with the result
    const std::size_t stored = ring->write(block.data(), block.size());
    if (stored < block.size()) ++inputOverflows;
    EXPECT_EQ(stored, 32768u);
    EXPECT_EQ(block.size() - stored, 7232u);
    EXPECT_EQ(inputOverflows, 1u);
    EXPECT_EQ(ring->filled(), 32768u);

    // A full ring takes nothing more; the stored part is the head of the block, in order.
    EXPECT_EQ(ring->write(block.data(), 1), 0u);
    std::vector<float> out(40000, -1.0f);
    EXPECT_EQ(ring->read(out.data(), out.size()), 32768u);
    for (std::size_t i = 0; i < 32768; ++i) ASSERT_EQ(out[i], block[i]) << i;
    EXPECT_EQ(out[32768], -1.0f);
    EXPECT_EQ(ring->filled(), 0u);
}

TEST(SpscRing, ShortAndEmptyReads) {
    auto ring = makeSpscRing(1024);
    std::vector<float> out(100, -1.0f);

    EXPECT_EQ(ring->read(out.data(), out.size()), 0u);
    EXPECT_EQ(out, std::vector<float>(100, -1.0f));
    EXPECT_EQ(ring->readTotal.load(), 0u);
    EXPECT_EQ(ring->writeTotal.load(), 0u);

    const auto held = numbered(7, 60);
    ASSERT_EQ(ring->write(held.data(), held.size()), 60u);
    EXPECT_EQ(ring->filled(), 60u);
    EXPECT_EQ(ring->read(out.data(), out.size()), 60u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 60), held);
    EXPECT_EQ(out[60], -1.0f);  // nothing past what was held
    EXPECT_EQ(ring->filled(), 0u);
    EXPECT_EQ(ring->read(out.data(), 1), 0u);
}

// 2^16 writes and reads of odd sizes on a small ring: the slots wrap thousands of times, writes hit a
// full ring and reads an empty one, and every sample still comes out once and in order.
TEST(SpscRing, KeepsOrderAcrossManyWraps) {
    auto ring = makeSpscRing(1024);
    std::mt19937 random(3);
    std::uniform_int_distribution<std::size_t> size(0, 350);
    std::uint32_t nextWritten = 0;
    std::uint32_t nextExpected = 0;
    std::vector<float> out(1024);
    std::uint64_t dropped = 0;
    for (int step = 0; step < (1 << 16); ++step) {
        const std::size_t want = size(random) * 2 + 1;
        const auto block = numbered(nextWritten, want);
        const std::size_t stored = ring->write(block.data(), want);
        ASSERT_LE(ring->filled(), 1024u);
        dropped += want - stored;
        nextWritten += static_cast<std::uint32_t>(stored);  // dropped samples are sent again

        const std::size_t ask = size(random) * 2 + 1;
        const std::size_t held = ring->filled();
        const std::size_t got = ring->read(out.data(), ask);
        ASSERT_EQ(got, std::min(ask, held));
        for (std::size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], static_cast<float>(nextExpected % (1u << 24))) << "step " << step;
            ++nextExpected;
        }
    }
    EXPECT_EQ(ring->writeTotal.load(), nextWritten);
    EXPECT_GT(ring->writeTotal.load() / ring->capacity, 1000u);  // many wraps
    EXPECT_GT(dropped, 0u);                                        // the full ring was met too
}

TEST(SpscRing, WriteAndReadAllocateNothing) {
    auto ring = makeSpscRing(32768);
    const auto block = numbered(0, 512);
    std::vector<float> out(512);
    vantorel::test::AllocationCounter counter;
    for (int i = 0; i < 200; ++i) {
        ring->write(block.data(), block.size());
        ring->read(out.data(), out.size() - 1);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace

} // namespace spsc_ring_test
} // namespace
