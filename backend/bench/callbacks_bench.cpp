// The audio callbacks around the block handler: the duplex callback with every stage off (what the
// callback itself adds to the block), one input plus one output callback of separate streams through the
// converter, and the converter's process alone. Nanoseconds per block and the real-time factor at
// 48 kHz stereo on non-silent input.
#include "engines/io/AsrcBridge.h"
#include "engines/io/AudioCallbacks.h"
#include "engines/io/SeparateStreams.h"
#include "core/SpscRing.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kChannels = 2;

// Both counters are rates over the measured time. realtime_x is audio seconds per second: at 1024
// frames a block is 21.33 ms, so 1,000,000 passes in one second give about 21,333. ns_per_block is
// the inverse of iterations × 1e-9 per second, which is nanoseconds per pass: the same run gives
// 1000.
void report(benchmark::State& st, uint32_t frames) {
    const double blockSeconds = frames / kRate;
    const auto iterations = static_cast<double>(st.iterations());
    st.counters["realtime_x"] = benchmark::Counter(blockSeconds * iterations, benchmark::Counter::kIsRate);
    st.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Builds the engine for one block size and prepares it offline before any timing, so the timed
// loops never pay for construction.
std::unique_ptr<VantorelEngine> preparedEngine(uint32_t frames) {
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.realtime = false;   // the set-up happens once per thread; it is not what is measured
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(frames);
    return engine;
}

void duplexAllOff(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    auto engine = preparedEngine(frames);
    auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> output(input.size());
    // The same non-silent input block goes in on every pass; output is sized to match it, which
    // holds frames × 2 interleaved samples.
    for (auto _ : st) {
        duplexCallback(output.data(), input.data(), frames, 0.0, 0, engine.get());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    report(st, frames);
}

void separateWithConverter(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    auto engine = preparedEngine(frames);
    prepareSeparateStreams(*engine, frames, frames, frames, true);
    auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> output(input.size());
    // Four blocks are given to the input side before timing. In the loop each input call is paired
    // with one output call, so that lead of four blocks stays the same on every pass.
    for (int i = 0; i < 4; ++i) inputCallback(nullptr, input.data(), frames, 0.0, 0, engine.get());
    for (auto _ : st) {
        inputCallback(nullptr, input.data(), frames, 0.0, 0, engine.get());
        outputCallback(output.data(), nullptr, frames, 0.0, 0, engine.get());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    report(st, frames);
}

void asrcProcess(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    auto ring = makeSpscRing(32768);
    AsrcBridge bridge;
    bridge.open(static_cast<int32_t>(kChannels), static_cast<int32_t>(kRate), frames * kChannels * 3, 8192);
    const auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> output(input.size());
    // At 1024 frames, these four writes and the first one in the loop put 5 × 2048 = 10240 samples
    // in before the first process. That is within the ring's 32768.
    for (int i = 0; i < 4; ++i) ring->write(input.data(), input.size());
    for (auto _ : st) {
        ring->write(input.data(), input.size());
        // Passing process's result to DoNotOptimize keeps the call from being dropped even though
        // nothing reads that result.
        benchmark::DoNotOptimize(bridge.process(*ring, output.data(), frames));
        benchmark::ClobberMemory();
    }
    report(st, frames);
}

} // namespace

// The three sizes are block periods of 1.33, 5.33 and 21.33 ms at 48 kHz. This lets the fixed cost
// per callback be told apart from the cost per frame.
BENCHMARK(duplexAllOff)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(separateWithConverter)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(asrcProcess)->Arg(64)->Arg(256)->Arg(1024);
