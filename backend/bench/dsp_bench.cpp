// Cost of the shared DSP blocks per sample. Target for one biquad section in double: at most 2 ns per
// sample on one core (the "s_per_sample" counter). One channel alone is bound by the latency of its
// recursion (about nine floating-point operation latencies per sample); interleaved channels overlap.
#include "engines/dsp/Biquad.h"
#include "engines/dsp/DspBlocks.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace vantorel;

namespace {

void perSampleCounter(benchmark::State& state, std::size_t samples) {
    state.counters["s_per_sample"] = benchmark::Counter(static_cast<double>(samples),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One high-pass section over an interleaved block: frames x channels samples, each one through the
// per-sample run, as a stage body does it.
void BM_BiquadHighpass(benchmark::State& state) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<unsigned>(state.range(1));
    auto block = test::pinkNoise(0.5, frames, channels, 3);
    Biquad section;
    designHighpass(section, 48000.0, 80.0, 0.707);
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames; ++i) {
            for (unsigned c = 0; c < channels; ++c) {
                float& s = block[i * channels + c];
                s = static_cast<float>(section.process(s, c));
            }
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    perSampleCounter(state, frames * channels);
}
BENCHMARK(BM_BiquadHighpass)->Args({64, 2})->Args({256, 2})->Args({1024, 2})->Args({256, 1});

// The same section as a stage body should run it on a stereo block: coefficients and memories in
// locals for the block, written back once.
void BM_BiquadHighpassLocals(benchmark::State& state) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto block = test::pinkNoise(0.5, frames, 2, 3);
    Biquad section;
    designHighpass(section, 48000.0, 80.0, 0.707);
    for (auto _ : state) {
        const Biquad::Coefficients k = section.coefficients();
        double l1 = section.z1[0], l2 = section.z2[0], r1 = section.z1[1], r2 = section.z2[1];
        float* s = block.data();
        for (std::size_t i = 0; i < frames; ++i, s += 2) {
            s[0] = static_cast<float>(Biquad::run(k, s[0], l1, l2));
            s[1] = static_cast<float>(Biquad::run(k, s[1], r1, r2));
        }
        section.z1[0] = l1;
        section.z2[0] = l2;
        section.z1[1] = r1;
        section.z2[1] = r2;
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    perSampleCounter(state, frames * 2);
}
BENCHMARK(BM_BiquadHighpassLocals)->Arg(64)->Arg(256)->Arg(1024);

// Envelope levels as a gain computer sees them: positive.
std::vector<float> magnitudes(std::vector<float> signal) {
    for (float& s : signal) s = std::fabs(s);
    return signal;
}

// The conversions a gain computer makes per sample: level to dB and a gain back to linear.
void BM_LinearToDbAndBack(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const auto levels = magnitudes(test::pinkNoise(0.9, samples, 1, 4));
    std::vector<double> gains(samples);
    for (auto _ : state) {
        for (std::size_t i = 0; i < samples; ++i) {
            gains[i] = dbToLinear(-0.5 * linearToDb(levels[i]));
        }
        benchmark::DoNotOptimize(gains.data());
        benchmark::ClobberMemory();
    }
    perSampleCounter(state, samples);
}
BENCHMARK(BM_LinearToDbAndBack)->Arg(512);

void BM_FastPow(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const auto levels = magnitudes(test::pinkNoise(0.9, samples, 1, 5));
    std::vector<float> out(samples);
    for (auto _ : state) {
        for (std::size_t i = 0; i < samples; ++i) {
            out[i] = fastPow(levels[i], 0.6f);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSampleCounter(state, samples);
}
BENCHMARK(BM_FastPow)->Arg(512);

} // namespace
