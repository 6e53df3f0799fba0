// The chain over one block: nanoseconds per block and the real-time factor (block period / time per
// block) for 48 kHz stereo on non-silent input. Stages join the "full" cases as they are built; the
// block cases add everything the audio callback does around the chain.
#include "FileWriter.h"
#include "engines/ProcessChain.h"
#include "engines/VantorelEngine.h"
#include "streaming/StreamManager.h"

#include "platform/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kChannels = 2;

enum class Setting { Bypass, AllOff, Full };

// Every stage switched on, as far as the configuration goes; the worst case the chain can be asked for.
void switchEverythingOn(EngineConfig& c) {
    c.subsonic.enabled = c.subsonic.lp_enabled = true;
    c.dehum.enabled = c.declip.enabled = c.dehiss.enabled = c.phase.enabled = true;
    c.expander.enabled = c.desser.enabled = c.dyneq.enabled = c.brickwall.enabled = c.glue.enabled = true;
    c.softclip.enabled = c.mbc.enabled = c.msc.enabled = c.bassmono.enabled = c.stereo.enabled = true;
    c.mbagc.enabled = c.autoeq.enabled = c.agc.enabled = c.delos.enabled = c.bassmax.enabled = true;
    c.bassdrive.enabled = c.natdyn.enabled = c.truebass.enabled = c.exciter.enabled = c.eq.enabled = true;
    c.brickwall.oversample = true;
}

void runChain(benchmark::State& st, Setting setting) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    if (setting == Setting::Full) switchEverythingOn(config);
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    engine.bypassActive = setting == Setting::Bypass;

    const auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> output(input.size());
    for (auto _ : st) {
        processChain(engine, output.data(), input.data(), frames, false);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Rates over the measured time: audio seconds per second of processing is the real-time factor, and
    // the inverse of blocks per nanosecond the time per block.
    const double blockSeconds = frames / kRate;
    const auto iterations = static_cast<double>(st.iterations());
    st.counters["realtime_x"] = benchmark::Counter(blockSeconds * iterations, benchmark::Counter::kIsRate);
    st.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole block as the audio callback runs it: status accounting, spectrum feed, the chain, output
// meters and loudness, the controller steps and readouts on the real clock, and the hand-over to the
// recorder and all eight stream outputs. The consumers' pops (a buffer exchange each) stand for workers
// that keep up, so every push really copies the block.
void runBlock(benchmark::State& st, Setting setting) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    if (setting == Setting::Full) switchEverythingOn(config);
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    engine.bypassActive = setting == Setting::Bypass;

    FileWriter& recorder = *engine.fileWriter();
    recorder.start(static_cast<uint32_t>(kRate), kChannels, 24, frames);
    recorder.enabled = true;
    StreamManager& streams = *engine.streamManager();
    streams.setAudioFormat(static_cast<uint32_t>(kRate), frames, kChannels);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) streams.connection(slot)->enabled = true;

    const auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> output(input.size());
    std::vector<float> taken;
    int32_t tag = 0;
    for (auto _ : st) {
        engine.processBlock(output.data(), input.data(), frames, 0);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
        recorder.ring.pop(taken, tag);
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
            streams.connection(slot)->ring.pop(taken, tag);
    }
    const double blockSeconds = frames / kRate;
    const auto iterations = static_cast<double>(st.iterations());
    st.counters["realtime_x"] = benchmark::Counter(blockSeconds * iterations, benchmark::Counter::kIsRate);
    st.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK_CAPTURE(runChain, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, all_off, Setting::AllOff)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);
