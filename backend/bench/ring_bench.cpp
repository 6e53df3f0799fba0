// Cost of handing one 256-frame stereo block across each ring, as the audio callbacks do it: a write
// or push on the producer's side followed by the consumer's read or pop.
#include "core/AudioBlockRing.h"
#include "core/SpscRing.h"

#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vantorel;

namespace {

constexpr std::size_t kFrames = 256;
constexpr unsigned kChannels = 2;

void BM_SpscRingWriteRead(benchmark::State& state) {
    auto ring = makeSpscRing(32768);
    const auto block = test::pinkNoise(0.5, kFrames, kChannels, 1);
    std::vector<float> out(block.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->write(block.data(), block.size()));
        benchmark::DoNotOptimize(ring->read(out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size() * sizeof(float)));
}
BENCHMARK(BM_SpscRingWriteRead);

void BM_AudioBlockRingPushPop(benchmark::State& state) {
    AudioBlockRing ring;
    ring.configure(48000, kFrames, kChannels);
    const auto block = test::pinkNoise(0.5, kFrames, kChannels, 2);
    std::vector<float> consumer;
    std::int32_t tag = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.push(block.data(), block.size(), kChannels));
        benchmark::DoNotOptimize(ring.pop(consumer, tag));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size() * sizeof(float)));
}
BENCHMARK(BM_AudioBlockRingPushPop);

} // namespace
