// The audio thread pushes blocks and reads the published edge while the analyser thread ticks. Also
// built under ThreadSanitizer: the hand-over through the write count must be free of data races.
#include "engines/dsp/SpectrumAnalyser.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {
namespace spectrum_analyser_concurrency_test {
using vantorel::SpectrumAnalyser;

TEST(SpectrumAnalyserConcurrency, AnalyserSeesWholeSamplesWhileTheAudioThreadPushes) {
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kRingFrames = 16384;
    constexpr std::uint32_t kBlock = 256;
    // 1150 periods in exactly one ring length: every ring position always receives the same value, so
    // the analysed window is a clean tone even when the pushing thread laps a slow reader. Any
    // torn or misplaced sample would show as a wrong level. The tone lies in band 44 (3.17-3.55 kHz).
    const double frequency = kRate * 1150.0 / kRingFrames;
    const auto tone = vantorel::test::sine(frequency, 1.0, kRate, kRingFrames, 2);

    auto analyser = std::make_unique<SpectrumAnalyser>();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> blocks{0};
    double edgeSeen = -1.0;
    std::thread audio([&] {
        vantorel::platform::ScopedFlushToZero flushToZero;
        std::uint32_t frame = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            analyser->push(SpectrumAnalyser::kInputSide, tone.data() + 2 * frame, kBlock, 2);
            analyser->push(SpectrumAnalyser::kOutputSide, tone.data() + 2 * frame, kBlock, 2);
            edgeSeen = analyser->bandwidthEdge();
            frame = (frame + kBlock) % kRingFrames;
            blocks.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    vantorel::platform::ScopedFlushToZero flushToZero;
    while (blocks.load(std::memory_order_relaxed) < kRingFrames / kBlock) {
        std::this_thread::yield();
    }
    // A side that received nothing since the previous tick (the tick fell between the two pushes of
    // one block) reads -120; every side that was analysed must show the whole tone.
    int inputSeen = 0;
    int outputSeen = 0;
    auto check = [](float db, int& seen, const char* side, int tick) {
        if (db == SpectrumAnalyser::kSilentDb) {
            return;
        }
        ++seen;
        EXPECT_NEAR(db, 0.0, 0.1) << side << " tick " << tick;
    };
    for (int tick = 0; tick < 200; ++tick) {
        analyser->update(kRate, true, 0.05);
        SpectrumAnalyser::Bands input{};
        SpectrumAnalyser::Bands output{};
        analyser->copyBands(input, output);
        check(input[44], inputSeen, "input", tick);
        check(output[44], outputSeen, "output", tick);
        EXPECT_EQ(analyser->bandwidthEdge(), 0.0);  // a lone tone has no bandwidth edge
        std::this_thread::yield();
    }
    stop.store(true);
    audio.join();
    EXPECT_GT(inputSeen, 0);
    EXPECT_GT(outputSeen, 0);
    EXPECT_EQ(edgeSeen, 0.0);
}

} // namespace spectrum_analyser_concurrency_test
} // namespace
