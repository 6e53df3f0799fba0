// The recorder's file work per block: `WavWriter::write` of 256-frame stereo 24-bit blocks, with the
// peaks sidecar and the once-per-second header patches, into a file in the temporary folder. The segment
// is started again every ten seconds of audio (inside the timing) so the file stays small. Reported as
// the real-time factor at 48 kHz; the recorder needs well above 1, the target is 200.
#include "streaming/recorder/WavWriter.h"

#include "support/Peers.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kFrames = 256;
constexpr std::int64_t kBlocksPerSegment = 1875;   // ten seconds of audio

void BM_WavWriterWrite24BitStereo(benchmark::State& state) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("bench.wav");
    // Ten seconds of programme-like material, so the blocks differ as they do in a recording.
    const auto signal = test::pinkNoise(0.7, kFrames * kBlocksPerSegment, kChannels, 7);
    WavWriter writer;
    if (!writer.open(path, kChannels, 48000, 24)) throw std::runtime_error("cannot open " + path);
    std::int64_t block = 0;
    for (auto _ : state) {
        if (block == kBlocksPerSegment) {
            block = 0;
            // A segment is never opened over an existing file: the finished one goes first.
            writer.close();
            std::remove(path.c_str());
            std::remove((path + ".dat").c_str());
            if (!writer.open(path, kChannels, 48000, 24)) throw std::runtime_error("cannot open " + path);
        }
        const float* samples = signal.data() + static_cast<std::size_t>(block) * kFrames * kChannels;
        benchmark::DoNotOptimize(writer.write(samples, kFrames * kChannels));
        ++block;
    }
    writer.close();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime_x"] = benchmark::Counter(kFrames / kRate * iterations, benchmark::Counter::kIsRate);
    state.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kFrames * kChannels * 3));
}
// Wall time: the file system's share of the work counts as much as the conversion.
BENCHMARK(BM_WavWriterWrite24BitStereo)->UseRealTime();

} // namespace
