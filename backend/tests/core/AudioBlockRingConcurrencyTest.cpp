// The block ring between the audio thread and one consumer, run under ThreadSanitizer: the producer
// pushes without any lock while the consumer takes blocks out and clears the ring under its own mutex and
// a control thread configures it again now and then (as an engine start does while audio runs).
#include "core/AudioBlockRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace audio_block_ring_concurrency_test {
using namespace vantorel;

TEST(AudioBlockRingConcurrency, BlocksComeOutWholeAndInOrderWhileTheConsumerClearsAndTheRingIsConfigured) {
    AudioBlockRing ring;
    std::mutex consumerMutex;
    ring.configure(48000, 256, 2);
    constexpr int kBlocks = 20000;
    std::atomic<bool> produced{false};
    std::barrier start(3);

    // The producer numbers its blocks: every sample of block n is n (exact in float below 2^24).
    std::uint64_t stored = 0;
    std::thread producer([&] {
        std::vector<float> block(512);
        start.arrive_and_wait();
        for (int n = 1; n <= kBlocks; ++n) {
            std::fill(block.begin(), block.end(), static_cast<float>(n));
            // Now and then a block of another size and channel count, as after a format change.
            const std::size_t samples = n % 7 == 0 ? 256 : 512;
            if (ring.push(block.data(), samples, samples == 512 ? 2 : 1)) ++stored;
            if (n % 64 == 0) std::this_thread::yield();
        }
        produced = true;
    });

    int received = 0;
    bool inOrder = true, whole = true;
    std::thread consumer([&] {
        std::vector<float> block;
        std::int32_t tag = 0;
        std::uint64_t lostBefore = 0;
        float last = 0.0f;
        start.arrive_and_wait();
        for (int turn = 0;; ++turn) {
            std::lock_guard<std::mutex> lock(consumerMutex);
            if (turn % 500 == 499) ring.clear();
            if (!ring.pop(block, tag, lostBefore)) {
                if (produced.load() && ring.count() == 0) break;
                std::this_thread::yield();
                continue;
            }
            ++received;
            whole = whole && !block.empty() && block.size() == static_cast<std::size_t>(tag) * 256 &&
                    std::count(block.begin(), block.end(), block[0]) == static_cast<long>(block.size());
            inOrder = inOrder && block[0] > last;
            last = block[0];
        }
    });

    std::thread control([&] {
        start.arrive_and_wait();
        for (int round = 0; round < 40 && !produced.load(); ++round) {
            {
                std::lock_guard<std::mutex> lock(consumerMutex);
                ring.configure(48000, round % 2 ? 256 : 512, 2);
            }
            std::this_thread::yield();
        }
    });

    producer.join();
    control.join();
    consumer.join();
    EXPECT_TRUE(whole) << "a block came out torn or with another block's samples";
    EXPECT_TRUE(inOrder) << "a block came out after a later one";
    EXPECT_GT(received, 0);
    EXPECT_LE(static_cast<std::uint64_t>(received), stored);
}

} // namespace audio_block_ring_concurrency_test
} // namespace
