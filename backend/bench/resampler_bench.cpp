// A stream output's rate conversion per block: `Resampler::process` of 256-frame stereo blocks from
// 48000 to 44100 Hz, on one core. Reported as the real-time factor at the input rate; every enabled
// output with a foreign rate converts on its own worker, the target is 250. The converter library's
// fastest sinc converter is measured alone beside it, called the same way, as the ceiling.
#include "streaming/Resampler.h"

#include "support/Signals.h"

#include <samplerate.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kBlocks = 1875; // ten seconds of audio, so the blocks differ as they do on air

void reportRealtime(benchmark::State& state) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime_x"] = benchmark::Counter(kFrames / kRate * iterations, benchmark::Counter::kIsRate);
    state.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ResamplerProcess48kTo44k1Stereo(benchmark::State& state) {
    const auto signal = test::pinkNoise(0.7, kFrames * kBlocks, 2, 11);
    Resampler resampler;
    if (!resampler.configure(48000, 44100, 2)) throw std::runtime_error(resampler.lastError());
    std::size_t block = 0;
    for (auto _ : state) {
        std::size_t outFrames = 0;
        benchmark::DoNotOptimize(resampler.process(signal.data() + block * kFrames * 2, kFrames, outFrames));
        benchmark::DoNotOptimize(outFrames);
        block = (block + 1) % kBlocks;
    }
    reportRealtime(state);
}
BENCHMARK(BM_ResamplerProcess48kTo44k1Stereo);

void BM_LibrarySincFastest48kTo44k1Stereo(benchmark::State& state) {
    const auto signal = test::pinkNoise(0.7, kFrames * kBlocks, 2, 11);
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 2, &error);
    if (converter == nullptr) throw std::runtime_error(src_strerror(error));
    const double ratio = 44100.0 / 48000.0;
    src_set_ratio(converter, ratio);
    std::vector<float> output((kFrames * 44100 / 48000 + 16) * 2);
    std::size_t block = 0;
    for (auto _ : state) {
        SRC_DATA data{};
        data.data_in = signal.data() + block * kFrames * 2;
        data.data_out = output.data();
        data.input_frames = kFrames;
        data.output_frames = static_cast<long>(output.size() / 2);
        data.src_ratio = ratio;
        benchmark::DoNotOptimize(src_process(converter, &data));
        benchmark::DoNotOptimize(data.output_frames_gen);
        block = (block + 1) % kBlocks;
    }
    src_delete(converter);
    reportRealtime(state);
}
BENCHMARK(BM_LibrarySincFastest48kTo44k1Stereo);

} // namespace
