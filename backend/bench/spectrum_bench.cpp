// Cost of the spectrum analyser: one analyser tick with both sides computed (an FFT each, the band
// sums, the long-term average and the edge search), and the audio thread's share, one pushed block.
#include "engines/dsp/SpectrumAnalyser.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr double kRate = 48000.0;

void BM_UpdateBothSides(benchmark::State& state) {
    vantorel::platform::ScopedFlushToZero flushToZero;
    auto analyser = std::make_unique<vantorel::SpectrumAnalyser>();
    const auto noise = vantorel::test::pinkNoise(0.5, 16384, 2);
    analyser->push(vantorel::SpectrumAnalyser::kInputSide, noise.data(), 16384, 2);
    analyser->push(vantorel::SpectrumAnalyser::kOutputSide, noise.data(), 16384, 2);
    std::size_t frame = 0;
    for (auto _ : state) {
        // One new frame per side is enough for the tick to analyse both full windows again.
        analyser->push(vantorel::SpectrumAnalyser::kInputSide, noise.data() + 2 * frame, 1, 2);
        analyser->push(vantorel::SpectrumAnalyser::kOutputSide, noise.data() + 2 * frame, 1, 2);
        frame = (frame + 1) % 16384;
        benchmark::DoNotOptimize(analyser->update(kRate, true, 0.05));
    }
    // The shortest tick period (a client watching), to read the cost against.
    state.counters["tick_period_us"] = 50000.0;
}
BENCHMARK(BM_UpdateBothSides)->Unit(benchmark::kMicrosecond);

void BM_PushStereoBlock(benchmark::State& state) {
    vantorel::platform::ScopedFlushToZero flushToZero;
    auto analyser = std::make_unique<vantorel::SpectrumAnalyser>();
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto noise = vantorel::test::pinkNoise(0.5, frames, 2);
    for (auto _ : state) {
        analyser->push(vantorel::SpectrumAnalyser::kInputSide, noise.data(), frames, 2);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // The block period at 48 kHz, to read the cost against.
    state.counters["block_period_us"] = 1e6 * frames / kRate;
}
BENCHMARK(BM_PushStereoBlock)->Arg(256);

} // namespace
