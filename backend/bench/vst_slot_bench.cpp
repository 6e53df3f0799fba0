// A plug-in slot as the chain runs it: `VstManager::processSlot` in place on 256-frame interleaved
// stereo blocks with the test plug-in at its defaults (gain 1), so the slot's own cost (pointer load,
// busy flag, ring check) comes on top of the plug-in block measured in vst_plugin_bench. Beside it a
// resting (bypassed and faded out) slot, which must cost next to nothing. Reported as the real-time
// factor at 48 kHz on one core; the target for the running slot is 1000.
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 256;
constexpr std::size_t kBlocks = 64; // different blocks, as on air

void reportRealtime(benchmark::State& state) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["realtime_x"] = benchmark::Counter(kFrames / kRate * iterations, benchmark::Counter::kIsRate);
    state.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runSlot(benchmark::State& state, bool resting) {
    VstManager manager;
    if (!manager.loadPlugin(1, test::TestPlugin::withVstPluginMain())) {
        state.SkipWithError("the test plug-in did not load");
        return;
    }
    platform::FaultGuard::prepareThread();
    // In place, as the chain calls it; at gain 1 the blocks come back as they were, so they can be
    // run again and again.
    std::vector<float> signal = test::pinkNoise(0.7, kFrames * kBlocks, 2, 11);
    if (resting) {
        manager.setBypass(1, true);
        manager.processSlot(1, signal.data(), signal.data(), kFrames, 2); // the fade-out block
    }
    std::size_t block = 0;
    for (auto _ : state) {
        float* const work = signal.data() + block * kFrames * 2;
        manager.processSlot(1, work, work, kFrames, 2);
        benchmark::DoNotOptimize(work);
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    reportRealtime(state);
}

void BM_VstSlotRunning(benchmark::State& state) { runSlot(state, false); }
void BM_VstSlotResting(benchmark::State& state) { runSlot(state, true); }
BENCHMARK(BM_VstSlotRunning);
BENCHMARK(BM_VstSlotResting);

} // namespace
