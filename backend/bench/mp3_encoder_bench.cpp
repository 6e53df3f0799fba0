// The MP3 encoder against LAME called directly with the same settings (stereo 48 kHz, 128 kbps, quality
// 2, 256-frame calls as the stream worker makes them): what the encoder adds to LAME's own work. The
// counter x_realtime is seconds of programme encoded per second of one core.
#include "streaming/encoders/Mp3Encoder.h"

#include "support/Signals.h"

#include <benchmark/benchmark.h>
#include <lame.h>

#include <cstdarg>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kKbps = 128;
constexpr int kFrames = 256;

// Ten seconds of pink noise, encoded block after block and from the start again.
const std::vector<float>& programme() {
    static const std::vector<float> signal = vantorel::test::pinkNoise(0.8, 10 * kRate, kChannels, 5);
    return signal;
}

void reportNothing(const char*, va_list) {}

void setRealTimeCounter(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kFrames / kRate,
                                                      benchmark::Counter::kIsRate);
}

void BM_Mp3Encoder(benchmark::State& state) {
    const std::vector<float>& signal = programme();
    vantorel::Mp3Encoder encoder;
    if (!encoder.init(kRate, kChannels, kKbps, kRate)) {
        state.SkipWithError(("LAME unusable: " + vantorel::mp3UnavailableReason()).c_str());
        return;
    }
    const std::size_t blocks = signal.size() / (kFrames * kChannels);
    std::size_t block = 0, bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> out = encoder.encode(signal.data() + block * kFrames * kChannels, kFrames);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % blocks;
    }
    benchmark::DoNotOptimize(bytes);
    setRealTimeCounter(state);
}

void BM_LameDirect(benchmark::State& state) {
    const std::vector<float>& signal = programme();
    lame_global_flags* lame = lame_init();
    lame_set_errorf(lame, reportNothing);
    lame_set_debugf(lame, reportNothing);
    lame_set_msgf(lame, reportNothing);
    lame_set_in_samplerate(lame, kRate);
    lame_set_num_channels(lame, kChannels);
    lame_set_out_samplerate(lame, kRate);
    lame_set_brate(lame, kKbps);
    lame_set_mode(lame, STEREO);
    lame_set_quality(lame, 2);
    lame_set_bWriteVbrTag(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        state.SkipWithError("lame_init_params refused the settings");
        return;
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(kFrames * 1.25 + 7200));
    const std::size_t blocks = signal.size() / (kFrames * kChannels);
    std::size_t block = 0, bytes = 0;
    for (auto _ : state) {
        const int n = lame_encode_buffer_interleaved_ieee_float(lame, signal.data() + block * kFrames * kChannels,
                                                                kFrames, out.data(), static_cast<int>(out.size()));
        bytes += n > 0 ? std::size_t(n) : 0;
        benchmark::DoNotOptimize(out.data());
        block = (block + 1) % blocks;
    }
    benchmark::DoNotOptimize(bytes);
    lame_close(lame);
    setRealTimeCounter(state);
}

} // namespace

BENCHMARK(BM_LameDirect);
BENCHMARK(BM_Mp3Encoder);
