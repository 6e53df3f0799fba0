// The loudness measurement as the audio thread runs it for one meter (the engine feeds two, the input and
// the output): 48 kHz stereo pink noise added block by block, with the leveller's short-term query every
// 40 ms and the momentary and integrated readouts every 50 ms, for the engine's meter and for libebur128 in
// the histogram mode the engine used before. Reported against the block period.
#include "engines/dsp/LoudnessMeter.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstdint>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr unsigned kChannels = 2;

void reportRates(benchmark::State& st, uint32_t frames) {
    const auto iterations = static_cast<double>(st.iterations());
    st.counters["realtime_x"] = benchmark::Counter(frames / kRate * iterations, benchmark::Counter::kIsRate);
    st.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The blocks of 64 s of programme, taken in turn; queries at the block handler's pace.
template <typename Add, typename ShortTerm, typename Readouts>
void run(benchmark::State& st, Add add, ShortTerm shortTerm, Readouts readouts) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    constexpr std::size_t kBlocks = 256;
    const auto programme = test::pinkNoise(0.5, frames * kBlocks, kChannels, 3);
    const uint32_t stepEvery = static_cast<uint32_t>(0.04 * kRate / frames) + 1;
    const uint32_t readEvery = static_cast<uint32_t>(0.05 * kRate / frames) + 1;
    std::size_t block = 0;
    uint64_t n = 0;
    double sink = 0.0;
    for (auto _ : st) {
        add(programme.data() + block * frames * kChannels, frames);
        block = (block + 1) % kBlocks;
        ++n;
        if (n % stepEvery == 0) sink += shortTerm();
        if (n % readEvery == 0) sink += readouts();
        benchmark::DoNotOptimize(sink);
    }
    reportRates(st, frames);
}

void BM_LoudnessMeter(benchmark::State& st) {
    LoudnessMeter meter(kChannels, static_cast<uint32_t>(kRate));
    run(
        st, [&](const float* x, uint32_t frames) { meter.addFrames(x, frames); },
        [&] { return meter.shortTermLoudness(); },
        [&] { return meter.momentaryLoudness() + meter.integratedLoudness(); });
}

void BM_Libebur128(benchmark::State& st) {
    ebur128_state* meter = ebur128_init(kChannels, static_cast<unsigned long>(kRate),
                                        EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
    run(
        st, [&](const float* x, uint32_t frames) { ebur128_add_frames_float(meter, x, frames); },
        [&] {
            double value = 0.0;
            ebur128_loudness_shortterm(meter, &value);
            return value;
        },
        [&] {
            double momentary = 0.0, integrated = 0.0;
            ebur128_loudness_momentary(meter, &momentary);
            ebur128_loudness_global(meter, &integrated);
            return momentary + integrated;
        });
    ebur128_destroy(&meter);
}

} // namespace

BENCHMARK(BM_LoudnessMeter)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_Libebur128)->Arg(64)->Arg(256)->Arg(1024);
