// The recorder's file work per block: `WavWriter::write` of 256-frame stereo 24-bit blocks, with the
// peaks sidecar, the once-per-second header patches and the sync of both files to the disk every two
// seconds of audio, into a file in the temporary folder. The segment is started again every ten seconds
// of audio (inside the timing, with its closing sync) so the file stays small. Reported as the real-time
// factor at 48 kHz; the recorder needs well above 1, the target is 200.
//
// The sync alone: what one sync of two seconds of 24-bit stereo audio costs the writer thread, in
// milliseconds and as a share of the two seconds it covers. The writer's ring holds about two seconds,
// so a sync that took that long would lose audio. Run on the disk the temporary folder lies on (a tmpfs
// syncs for free).
#include "streaming/recorder/WavWriter.h"
#include "platform/files/ExclusiveFile.h"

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

void BM_WavWriterSyncOfTwoSeconds(benchmark::State& state) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("sync.bin");
    // Two seconds of 24-bit stereo bytes as the writer appends them, different every time.
    std::vector<char> twoSeconds(static_cast<std::size_t>(kRate) * 2 * kChannels * 3);
    for (std::size_t i = 0; i < twoSeconds.size(); ++i) twoSeconds[i] = static_cast<char>(i * 131 % 251);
    platform::ExclusiveFile file;
    if (!file.create(path)) throw std::runtime_error("cannot create " + path);
    std::int64_t rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Ten seconds per file, as in a recording, so that the file stays small.
        if (++rounds % 5 == 0) {
            file.close();
            std::remove(path.c_str());
            if (!file.create(path)) throw std::runtime_error("cannot create " + path);
        }
        twoSeconds[static_cast<std::size_t>(rounds) % twoSeconds.size()] ^= 1;
        if (!file.append(twoSeconds.data(), twoSeconds.size())) throw std::runtime_error("cannot write " + path);
        state.ResumeTiming();
        if (!file.sync()) throw std::runtime_error("cannot sync " + path);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ms_per_sync"] =
        benchmark::Counter(iterations * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The share of the audio's own time: one sync covers two seconds.
    state.counters["share_of_audio"] =
        benchmark::Counter(iterations * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WavWriterSyncOfTwoSeconds)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
