// A plug-in slot's block: `VstPluginInstance::process` of interleaved stereo blocks through the test
// plug-in at its defaults (gain 1: the audio passes unchanged), with the wet weight ramping every block,
// so the host's de-interleave, the guarded call and the ramped mix are all measured around the
// cheapest possible plug-in. Reported as the real-time factor at 48 kHz on one core; the target at 256
// frames is 1000.
#include "vst/VstPluginInstance.h"

#include "platform/faults/FaultGuard.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlocks = 64;      // different blocks, as on air
constexpr int kWetSteps = 32;            // one sweep of the wet weight from 0 to 1 in blocks

void reportRealtime(benchmark::State& state, std::size_t frames) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime_x"] = benchmark::Counter(frames / kRate * iterations, benchmark::Counter::kIsRate);
    state.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VstProcessStereoWetRamping(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    VstPluginInstance instance;
    if (!instance.load(test::TestPlugin::withVstPluginMain(), kRate, static_cast<int32_t>(frames))) {
        state.SkipWithError("the test plug-in did not load");
        return;
    }
    // As the audio thread does before its first block.
    platform::FaultGuard::prepareThread();
    const std::vector<float> signal = test::pinkNoise(0.7, frames * kBlocks, 2, 11);
    std::vector<float> out(frames * 2);
    std::size_t block = 0;
    int step = 0; // up and down the wet range, one step per block
    int direction = 1;
    for (auto _ : state) {
        const int next = step + direction;
        instance.process(signal.data() + block * frames * 2, out.data(), frames,
                         static_cast<float>(step) / kWetSteps, static_cast<float>(next) / kWetSteps);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        step = next;
        if (step == 0 || step == kWetSteps) direction = -direction;
        block = (block + 1) % kBlocks;
    }
    reportRealtime(state, frames);
}
BENCHMARK(BM_VstProcessStereoWetRamping)->Arg(64)->Arg(256)->Arg(1024);

} // namespace
