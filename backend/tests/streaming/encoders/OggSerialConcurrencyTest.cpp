// Stream workers initialise encoders of one class at the same time: every init must still take a step of
// its own from the class's serial-number sequence, so no two streams share a serial number.
#include "streaming/encoders/OggSerialSequence.h"
#include "streaming/encoders/OpusEncoderWrapper.h"
#include "streaming/encoders/VorbisEncoder.h"

#include "support/OggReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {
namespace ogg_serial_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr int kThreads = 8;

// Starts kThreads threads at once, each running `work(thread)`.
template <typename Work>
void runTogether(Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            work(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The serials form one unbroken run of the sequence: each but one follows another.
void expectOneRun(const std::vector<std::uint32_t>& serials) {
    const std::set<std::uint32_t> all(serials.begin(), serials.end());
    ASSERT_EQ(all.size(), serials.size()) << "two streams got the same serial number";
    int starts = 0;
    for (const std::uint32_t serial : serials) {
        bool followsAnother = false;
        for (const std::uint32_t other : serials)
            followsAnother |= (OggSerialSequence::advance(other) & 0x7fffffffu) == serial;
        starts += followsAnother ? 0 : 1;
    }
    EXPECT_EQ(starts, 1) << "a step of the sequence was lost or taken twice";
}

template <typename Encoder>
void initialiseTogether(int initsPerThread) {
    std::vector<std::vector<std::uint32_t>> perThread(kThreads);
    runTogether([&](int t) {
        Encoder encoder;
        const std::vector<float> silence(960 * 2, 0.0f);
        for (int i = 0; i < initsPerThread; ++i) {
            if (!encoder.init(48000, 2, 128, 48000)) return;
            const OggRead read = readOgg(encoder.encode(silence.data(), 960));
            if (!read.pages.empty()) perThread[std::size_t(t)].push_back(read.pages.front().serialNumber);
        }
    });
    std::vector<std::uint32_t> serials;
    for (const auto& some : perThread) serials.insert(serials.end(), some.begin(), some.end());
    ASSERT_EQ(serials.size(), std::size_t(kThreads * initsPerThread)) << "an init failed";
    expectOneRun(serials);
}

} // namespace

TEST(OggSerialConcurrency, EightThreadsInitialisingVorbisEncodersNeverShareASerial) {
    initialiseTogether<VorbisEncoder>(6);
}

TEST(OggSerialConcurrency, EightThreadsInitialisingOpusEncodersNeverShareASerial) {
    initialiseTogether<OpusEncoderWrapper>(25);
}

TEST(OggSerialConcurrency, EightFirstCallersSeedTheSequenceOnceAndTakeEightSteps) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> clockReads{0};
        OggSerialSequence sequence([&] {
            clockReads.fetch_add(1);
            return std::uint32_t(1000 + round);
        });
        std::vector<std::uint32_t> serials(kThreads);
        runTogether([&](int t) { serials[std::size_t(t)] = std::uint32_t(sequence.next()); });
        // Whoever seeded, the eight numbers are the first eight steps from the clock's seed.
        std::vector<std::uint32_t> expected;
        std::uint32_t seed = std::uint32_t(1000 + round);
        for (int i = 0; i < kThreads; ++i) expected.push_back((seed = OggSerialSequence::advance(seed)) & 0x7fffffffu);
        std::sort(serials.begin(), serials.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(serials, expected) << "round " << round;
        EXPECT_LE(clockReads.load(), kThreads);
    }
}

} // namespace ogg_serial_concurrency_test
} // namespace
