// The chain over one block: nanoseconds per block and the real-time factor (block period / time per
// block) for 48 kHz stereo on non-silent input. Stages join the "full" cases as they are built; the
// block cases add everything the audio callback does around the chain.
#include "FileWriter.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Agc.h"
#include "engines/stages/Bassmax.h"
#include "engines/stages/Brickwall.h"
#include "engines/stages/Softclip.h"
#include "engines/stages/Truebass.h"
#include "streaming/StreamManager.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace vantorel;

namespace {

constexpr double kRate = 48000.0;

// Rates over the measured time: audio seconds per second of processing is the real-time factor, and
// the inverse of blocks per nanosecond the time per block.
void reportRates(benchmark::State& st, uint32_t frames) {
    const double blockSeconds = frames / kRate;
    const auto iterations = static_cast<double>(st.iterations());
    st.counters["realtime_x"] = benchmark::Counter(blockSeconds * iterations, benchmark::Counter::kIsRate);
    st.counters["ns_per_block"] =
        benchmark::Counter(iterations * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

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
    reportRates(st, frames);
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
    reportRates(st, frames);
}


// --- The tail stages and the leveller, one at a time and together -------------------------------------------
// Each stage's own work on a block of hot programme (most samples above the soft clipper's threshold and
// the limiter's ceiling): the worst case for its body. The block is refilled before every pass, since
// the stages work in place.

EngineConfig tailConfig(uint32_t frames, bool softclip, bool brickwall, bool leveller) {
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.softclip.enabled = softclip;
    config.brickwall.enabled = brickwall;
    config.brickwall.oversample = true;
    config.brickwall.lookahead_ms = 20.0;
    config.agc.enabled = leveller;
    config.agc.window_s = 10.0;   // the long-window estimate on: the leveller's most expensive step
    return config;
}

void stageSoftclip(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    VantorelEngine engine(tailConfig(frames, true, false, false));
    engine.prepareOffline(frames);
    const auto input = test::pinkNoise(1.5, frames, kChannels, 9);
    std::vector<float> block(input.size());
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        softclipBlock(engine.state->softclip, StageBlock{block.data(), frames, kChannels, false});
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

void stageBrickwall(benchmark::State& st, bool oversample, double lookaheadMs) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config = tailConfig(frames, false, true, false);
    config.brickwall.oversample = oversample;
    config.brickwall.lookahead_ms = lookaheadMs;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    const auto input = test::pinkNoise(1.5, frames, kChannels, 9);
    std::vector<float> block(input.size());
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        brickwallBlock(engine.state->brickwall, StageBlock{block.data(), frames, kChannels, false});
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

// The leveller's share of a block: its gain factor on every sample (what the chain does at its slot)
// and, as if every block were a step, one window estimate and one controller step.
void stageLeveller(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    VantorelEngine engine(tailConfig(frames, false, false, true));
    engine.prepareOffline(frames);
    DspState& s = *engine.state;
    const auto input = test::pinkNoise(0.5, frames, kChannels, 9);
    std::vector<float> block(input.size());
    double loudness = -30.0;
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        const double factor = dbToLinear(s.agcGainDb) + 1e-3;   // never exactly 1: the multiply always runs
        for (float& x : block) x = static_cast<float>(x * factor);
        const double estimate = s.agc.history.windowLoudness(loudness, s.agc.controller.gainDb, 0.04, 10.0, -50.0);
        s.agcGainDb = s.agc.controller.step(estimate, 0.04, engine.config.agc);
        loudness = loudness < -20.0 ? loudness + 0.01 : -30.0;
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

// The chain with only the leveller, the soft clipper and the limiter (true peak, 20 ms look-ahead) on;
// the always-running head is part of it.
void tailChain(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    VantorelEngine engine(tailConfig(frames, true, true, true));
    engine.prepareOffline(frames);
    engine.state->agcGainDb = 3.0;
    const auto input = test::pinkNoise(1.0, frames, kChannels, 5);
    std::vector<float> output(input.size());
    for (auto _ : st) {
        processChain(engine, output.data(), input.data(), frames, false);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runChain, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, all_off, Setting::AllOff)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);

BENCHMARK(stageSoftclip)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(stageBrickwall, true_peak_20ms, true, 20.0)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(stageBrickwall, true_peak_1_5ms, true, 1.5)->Arg(256);
BENCHMARK_CAPTURE(stageBrickwall, sample_peak_20ms, false, 20.0)->Arg(256);
BENCHMARK(stageLeveller)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(tailChain)->Arg(64)->Arg(256)->Arg(1024);

// --- Compressor stages alone ------------------------------------------------------------------------------
// One stage body over a block of a prepared engine, without the rest of the chain: its own real-time
// factor. "defaults" runs the stage's default record; "worst" puts every detector in auto mode with the
// program-dependent ratio on, which costs a logarithm and an exponential per compressed sample.

namespace {

enum class Compressor { Mbc, Msc, Glue };

void runCompressor(benchmark::State& st, Compressor which, bool worst) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.mbc.enabled = which == Compressor::Mbc;
    config.msc.enabled = which == Compressor::Msc;
    config.glue.enabled = which == Compressor::Glue;
    if (worst) {
        config.mbc.prog = 1.0;
        for (MbcBand& band : config.mbc.bands) band.detector_mode = 2;
        for (CompressorParams* half : {&config.msc.mid, &config.msc.side}) {
            half->prog = 1.0;
            half->detector_mode = 2;
        }
        config.glue.prog = 1.0;
        config.glue.detector_mode = 2;
        config.glue.sc_hp_hz = 100.0;
    }
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    DspState& state = *engine.state;

    const auto input = test::pinkNoise(0.5, frames, kChannels, 5);
    std::vector<float> block(input.size());
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        switch (which) {
        case Compressor::Mbc:
            mbcStage(state, engine.config, stageBlock);
            break;
        case Compressor::Msc:
            mscStage(state, engine.config, stageBlock);
            break;
        case Compressor::Glue:
            glueStage(state, engine.config, stageBlock);
            break;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runCompressor, mbc_defaults, Compressor::Mbc, false)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runCompressor, mbc_worst, Compressor::Mbc, true)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runCompressor, msc_defaults, Compressor::Msc, false)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runCompressor, msc_worst, Compressor::Msc, true)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runCompressor, glue_defaults, Compressor::Glue, false)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runCompressor, glue_worst, Compressor::Glue, true)->Arg(64)->Arg(256)->Arg(1024);

// --- Bass synthesiser and bass maximiser alone -------------------------------------------------------------
// One stage object over a block, walking through a programme long enough for the stage to track it: a
// whole number of every block size and of the 40 Hz period, so the wrap is seamless.

namespace {

constexpr std::size_t kBassProgrammeFrames = 76800;   // 1.6 s: 64 periods of 40 Hz

// A 40 Hz bass note without its fundamental (80 and 120 Hz only): the synthesiser's analyses run and its
// tone sounds throughout.
std::vector<float> missingFundamental() {
    std::vector<float> signal(kBassProgrammeFrames * kChannels);
    for (std::size_t f = 0; f < kBassProgrammeFrames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        const auto v = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 80.0 * t) +
                                          0.2 * std::sin(2.0 * std::numbers::pi * 120.0 * t));
        for (uint32_t c = 0; c < kChannels; ++c) signal[f * kChannels + c] = v;
    }
    return signal;
}

// Pink noise over a strong 60 Hz bass line: the maximiser's compressor reduces throughout.
std::vector<float> bassProgramme() {
    std::vector<float> signal = test::pinkNoise(0.3, kBassProgrammeFrames, kChannels, 7);
    for (std::size_t f = 0; f < kBassProgrammeFrames; ++f) {
        const auto v = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 60.0 * f / kRate));
        for (uint32_t c = 0; c < kChannels; ++c) signal[f * kChannels + c] += v;
    }
    return signal;
}

template <typename Body>
void runBassStage(benchmark::State& st, const std::vector<float>& programme, Body&& body) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    const std::size_t blockSamples = std::size_t(frames) * kChannels;
    std::vector<float> block(blockSamples);
    std::size_t at = 0;
    auto next = [&] {
        std::copy_n(programme.begin() + static_cast<std::ptrdiff_t>(at), blockSamples, block.begin());
        at = (at + blockSamples) % programme.size();
        body(block.data(), frames);
    };
    // Settle first: the tracker has found the note, the compressor is reducing.
    for (std::size_t done = 0; done < kBassProgrammeFrames; done += frames) next();
    for (auto _ : st) {
        next();
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

void stageTruebass(benchmark::State& st) {
    auto object = std::make_unique<TruebassState>();
    object->configure(TruebassSettings{}, kRate);
    object->reset();
    runBassStage(st, missingFundamental(),
                 [&](float* block, uint32_t frames) { object->process(block, frames, kChannels); });
    st.counters["added_db"] = 20.0 * std::log10(std::max(object->addedLevel, 1e-9));
}

void stageBassmax(benchmark::State& st) {
    auto object = std::make_unique<BassmaxState>();
    BassmaxSettings settings;
    settings.enabled = true;
    object->configure(settings, kRate);
    object->reset();
    double reduction = 0.0;
    runBassStage(st, bassProgramme(), [&](float* block, uint32_t frames) {
        object->process(block, frames, kChannels);
        reduction = std::max(reduction, object->gainReductionDb());
    });
    st.counters["gr_db"] = reduction;
    st.counters["warmth_db"] = object->warmthLevelDb();
}

} // namespace

BENCHMARK(stageTruebass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(stageBassmax)->Arg(64)->Arg(256)->Arg(1024);
