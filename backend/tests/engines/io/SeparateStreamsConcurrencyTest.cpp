// Separate streams with their two callback threads running at once and a monitor reading what the
// analyser thread reads: samples arrive whole and in order, and nothing is shared without atomics.
#include "engines/frame/AtomicAccess.h"
#include "engines/io/AudioCallbacks.h"
#include "engines/io/SeparateStreams.h"
#include "core/SpscRing.h"
#include "engines/host/VantorelEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {
namespace separate_streams_concurrency_test {
using namespace vantorel;

namespace {

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 3;   // an odd count: a partial frame would show as a rotation

std::unique_ptr<VantorelEngine> makeEngine(bool converter) {
    EngineConfig config;
    config.channels = kChannels;
    config.realtime = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    engine->callbackHooks.elevate = [](std::string_view) { return 2; };
    prepareSeparateStreams(*engine, kFrames, kFrames, kFrames, converter);
    return engine;
}

// What the analyser thread does with the callback fields: reads and takes them while audio runs.
void monitor(VantorelEngine& engine, const std::atomic<bool>& stop) {
    DspState& s = *engine.state;
    double sink = 0.0;
    while (!stop.load()) {
        sink += relaxedLoad(s.asrcBridge.driftPpm) + relaxedLoad(s.asrcBridge.fillPercent);
        sink += static_cast<double>(relaxedLoad(s.inputOverflows) + relaxedLoad(s.outputUnderflows));
        sink += static_cast<double>(atomicTake(s.maxGapOutNs, 0) + atomicTake(s.maxGapInNs, 0));
        sink += static_cast<double>(atomicTake(s.maxProcessNs, 0));
        sink += s.lateOut.exchange(0) + s.lateIn.exchange(0);
        sink += relaxedLoad(s.outThreadId) + relaxedLoad(s.inThreadId);
        sink += relaxedLoad(s.outMmcssStatus) + relaxedLoad(s.inMmcssStatus);
        sink += s.outElevations.load() + s.inElevations.load();
        sink += atomicTake(s.xrunSides, 0) + (atomicTake(s.xrunRunFlag, false) ? 1 : 0);
        sink += relaxedLoad(s.lastCallbackInNs) > relaxedLoad(s.lastCallbackOutNs) ? 1 : 0;
        std::this_thread::yield();
    }
    EXPECT_GE(sink, 0.0);
}

} // namespace

TEST(SeparateStreamsConcurrencyTest, DirectReadsArriveWholeAndInOrder) {
    auto engine = makeEngine(false);
    std::atomic<bool> stop{false};
    std::thread watcher(monitor, std::ref(*engine), std::cref(stop));

    constexpr int kBlocks = 3000;
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        std::vector<float> block(kFrames * kChannels);
        for (int k = 0; k < kBlocks; ++k) {
            // Frame n of the stream holds (n + 1) / 2^21 + channel / 4; zero is what padding looks like. The
            // powers of two keep every value exact, and the largest (0.37 + 0.5) within digital full scale,
            // which is all the output passes on unchanged.
            for (uint32_t f = 0; f < kFrames; ++f)
                for (uint32_t c = 0; c < kChannels; ++c)
                    block[f * kChannels + c] =
                        static_cast<float>(std::ldexp(double(k) * kFrames + f + 1, -21) + 0.25 * c);
            inputCallback(nullptr, block.data(), kFrames, 0.0, k % 50 == 0 ? 1 : 0, engine.get());
            std::this_thread::yield();
        }
        produced = true;
    });
    std::vector<float> received;
    std::thread consumer([&] {
        std::vector<float> out(kFrames * kChannels);
        // On a loaded machine the consumer may get its whole share of the processor before the
        // producer gets any: it keeps pulling until the producer is done, and once more after that.
        for (int k = 0, last = 0; !last; ++k) {
            last = k >= kBlocks && produced.load();
            outputCallback(out.data(), nullptr, kFrames, 0.0, 0, engine.get());
            received.insert(received.end(), out.begin(), out.end());
            std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();
    stop = true;
    watcher.join();

    double previous = 0.0;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < received.size(); i += kChannels) {
        if (received[i] == 0.0f) continue;   // prefill or underflow padding
        const double number = received[i];
        ASSERT_GT(number, previous) << "frame " << i / kChannels;
        for (uint32_t c = 1; c < kChannels; ++c) ASSERT_EQ(received[i + c], received[i] + 0.25f * static_cast<float>(c));
        previous = number;
        ++frames;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(engine->state->inElevations.load(), 1);
    EXPECT_EQ(engine->state->outElevations.load(), 1);
    EXPECT_EQ(engine->state->callbackExceptions.load(), 0);
}

TEST(SeparateStreamsConcurrencyTest, ConverterRunsBesideTheInputAndTheMonitor) {
    auto engine = makeEngine(true);
    ASSERT_NE(engine->state->asrcBridge.converter, nullptr);
    std::atomic<bool> stop{false};
    std::thread watcher(monitor, std::ref(*engine), std::cref(stop));

    constexpr int kBlocks = 2000;
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        std::vector<float> block(kFrames * kChannels);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % kChannels + 1) * 0.1f;
        for (int k = 0; k < kBlocks; ++k) {
            inputCallback(nullptr, block.data(), kFrames, 0.0, 0, engine.get());
            std::this_thread::yield();
        }
        produced = true;
    });
    std::thread consumer([&] {
        std::vector<float> out(kFrames * kChannels);
        // On a loaded machine the consumer may get its whole share of the processor before the
        // producer gets any: it keeps pulling until the producer is done, and once more after that.
        for (int k = 0, last = 0; !last; ++k) {
            last = k >= kBlocks && produced.load();
            outputCallback(out.data(), nullptr, kFrames, 0.0, 0, engine.get());
            std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();
    stop = true;
    watcher.join();
    EXPECT_FALSE(engine->state->prefilling.load());
    EXPECT_LE(std::abs(relaxedLoad(engine->state->asrcBridge.driftPpm)), 1000.0f);
}

} // namespace separate_streams_concurrency_test
} // namespace
