// The block ring from the audio thread to one consumer: its size, what it refuses and counts, block
// order and tags, and that the audio thread's push never touches the allocator.
#include "core/AudioBlockRing.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
namespace audio_block_ring_test {
using namespace vantorel;
using vantorel::test::AllocationCounter;

namespace {

std::vector<float> blockOf(std::size_t samples, float first) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = first + static_cast<float>(i);
    return out;
}

TEST(AudioBlockRing, ConfigureSizesForAboutTwoSecondsWithinLimits) {
    const struct {
        std::uint32_t rate, frames, channels;
        std::size_t slots;
        std::uint64_t slotSamples;
    } cases[] = {
        {48000, 256, 2, 375, 512},
        {48000, 480, 2, 200, 960},
        {48000, 64, 2, 512, 128},     // 1500 wanted
        {48000, 8192, 2, 16, 16384},  // 12 wanted
        {44100, 256, 1, 345, 256},    // 344.5 rounds up
        {96000, 128, 8, 512, 1024},
        {0, 0, 0, 375, 512},          // defaults 48000 Hz, 256 frames, 2 channels
        {0, 480, 0, 200, 960},
    };
    for (const auto& c : cases) {
        AudioBlockRing ring;
        ring.configure(c.rate, c.frames, c.channels);
        EXPECT_EQ(ring.slotCount(), c.slots) << c.rate << " Hz, " << c.frames << " frames";
        EXPECT_EQ(ring.slotSamples(), c.slotSamples) << c.rate << " Hz, " << c.frames << " frames";
        EXPECT_EQ(ring.count(), 0u);
    }
}

TEST(AudioBlockRing, RefusesAndCountsWhenUnconfiguredFullOrOversize) {
    AudioBlockRing ring;
    const auto block = blockOf(512, 0.0f);
    EXPECT_FALSE(ring.push(block.data(), block.size(), 2));  // no slots yet
    EXPECT_EQ(ring.overruns(), 1u);

    ring.configure(48000, 256, 2);
    for (int i = 0; i < 375; ++i) ASSERT_TRUE(ring.push(block.data(), block.size(), 2)) << i;
    EXPECT_EQ(ring.overruns(), 1u);
    EXPECT_FALSE(ring.push(block.data(), block.size(), 2));  // the 376th
    EXPECT_EQ(ring.overruns(), 2u);
    EXPECT_EQ(ring.count(), 375u);

    std::vector<float> out;
    std::int32_t tag = 0;
    ASSERT_TRUE(ring.pop(out, tag));
    EXPECT_TRUE(ring.push(block.data(), block.size(), 2));  // room again after one pop

    // Configuring again drops what is held but keeps the count of refused blocks.
    ring.configure(48000, 256, 2);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_FALSE(ring.pop(out, tag));
    EXPECT_EQ(ring.overruns(), 2u);

    // A block that grew past the slot size is refused whole, not truncated.
    const auto big = blockOf(513, 0.0f);
    EXPECT_FALSE(ring.push(big.data(), big.size(), 2));
    EXPECT_EQ(ring.overruns(), 3u);
    EXPECT_EQ(ring.count(), 0u);
}

// The consumer learns where its stream of blocks has a gap: the samples refused (a full ring, a block
// too large) or skipped by the producer before a stored block come out with that block, and only once.
TEST(AudioBlockRing, LostSamplesComeOutWithTheBlockThatFollowsThem) {
    AudioBlockRing ring;
    ring.configure(48000, 8192, 2);   // the smallest ring: 16 slots of 16384 samples
    const auto block = blockOf(512, 0.0f);
    const auto big = blockOf(16385, 0.0f);
    std::vector<float> out;
    std::int32_t tag = 0;
    std::uint64_t lost = 99;

    for (int i = 0; i < 16; ++i) ASSERT_TRUE(ring.push(block.data(), block.size(), 2));
    EXPECT_FALSE(ring.push(block.data(), block.size(), 2));   // full: 512 lost
    EXPECT_FALSE(ring.push(block.data(), 300, 2));            // full: 300 more
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ring.pop(out, tag, lost));
        EXPECT_EQ(lost, 0u) << "the oldest blocks followed each other";
    }
    ASSERT_TRUE(ring.push(block.data(), block.size(), 2));    // the block after the gap
    ring.countLost(256);                                      // a skipped one before the next
    EXPECT_FALSE(ring.push(big.data(), big.size(), 2));       // too large: 16385 lost
    ASSERT_TRUE(ring.push(block.data(), block.size(), 2));
    ASSERT_TRUE(ring.push(block.data(), block.size(), 2));

    std::vector<std::uint64_t> gaps;
    while (ring.pop(out, tag, lost)) gaps.push_back(lost);
    std::vector<std::uint64_t> expected(13, 0);
    expected.push_back(812);
    expected.push_back(256 + 16385);
    expected.push_back(0);
    EXPECT_EQ(gaps, expected);

    // A configure or a clear forgets a loss no block has carried yet.
    for (auto reset : {+[](AudioBlockRing& r) { r.configure(48000, 8192, 2); }, +[](AudioBlockRing& r) { r.clear(); }}) {
        ring.countLost(1000);
        ASSERT_FALSE(ring.push(big.data(), big.size(), 2));
        reset(ring);
        ASSERT_TRUE(ring.push(block.data(), block.size(), 2));
        ASSERT_TRUE(ring.pop(out, tag, lost));
        EXPECT_EQ(lost, 0u);
    }
}

TEST(AudioBlockRing, PopOnEmptyLeavesTheConsumersBufferAlone) {
    AudioBlockRing ring;
    ring.configure(48000, 256, 2);
    std::vector<float> out = {1.0f, 2.0f, 3.0f};
    std::int32_t tag = 42;
    EXPECT_FALSE(ring.pop(out, tag));
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(tag, 42);
}

// Blocks of varying length and channel tags pass in order across many wraps of the slots; each comes
// out with exactly its own samples and the tag it was pushed with.
TEST(AudioBlockRing, BlocksAndTagsComeOutInOrderAcrossWraps) {
    AudioBlockRing ring;
    ring.configure(48000, 1024, 8);  // 94 slots of 8192 samples
    std::vector<float> out;
    std::int32_t tag = 0;
    std::uint32_t pushed = 0;
    std::uint32_t popped = 0;
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < 3; ++k, ++pushed) {
            const std::int32_t channels = static_cast<std::int32_t>(pushed % 8) + 1;
            const auto block = blockOf(static_cast<std::size_t>(channels) * (100 + pushed % 900),
                                       static_cast<float>(pushed));
            ASSERT_TRUE(ring.push(block.data(), block.size(), channels));
        }
        // The ring first fills to 80 of its 94 slots, then holds about level while the slots wrap.
        const int pops = round < 80 ? 2 : (round % 2 == 0 ? 2 : 4);
        for (int k = 0; k < pops && ring.count() > 0; ++k, ++popped) {
            ASSERT_TRUE(ring.pop(out, tag));
            const std::int32_t channels = static_cast<std::int32_t>(popped % 8) + 1;
            EXPECT_EQ(tag, channels) << "block " << popped;
            ASSERT_EQ(out, blockOf(static_cast<std::size_t>(channels) * (100 + popped % 900),
                                   static_cast<float>(popped)))
                << "block " << popped;
        }
    }
    EXPECT_EQ(pushed - popped, ring.count());
    EXPECT_EQ(ring.overruns(), 0u);
}

TEST(AudioBlockRing, PushNeverAllocatesAndAKeptConsumerBufferOnlyOnce) {
    AudioBlockRing ring;
    ring.configure(48000, 256, 2);
    const auto block = blockOf(512, 1.0f);
    std::vector<float> consumer;  // no room yet: the first pop reserves it
    std::int32_t tag = 0;

    AllocationCounter pushes;
    for (int i = 0; i < 375; ++i) ring.push(block.data(), block.size(), 2);
    ring.push(block.data(), block.size(), 2);  // refused
    EXPECT_EQ(pushes.count(), 0u);

    AllocationCounter firstPop;
    ASSERT_TRUE(ring.pop(consumer, tag));
    EXPECT_EQ(firstPop.count(), 1u);

    // Steady state: the slots and the consumer pass buffers back and forth without allocating,
    // including pushes into slots that received the consumer's buffer.
    AllocationCounter steady;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(ring.pop(consumer, tag));
        ASSERT_TRUE(ring.push(block.data(), block.size(), 2));
        ASSERT_TRUE(ring.push(block.data(), block.size() / 2, 1));
        ASSERT_TRUE(ring.pop(consumer, tag));
    }
    EXPECT_EQ(steady.count(), 0u);
}

} // namespace

} // namespace audio_block_ring_test
} // namespace
