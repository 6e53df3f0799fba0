// The chain over one block: nanoseconds per block and the real-time factor (block period / time per
// block) for 48 kHz stereo on non-silent input. Stages join the "full" cases as they are built; the
// block cases add everything the audio callback does around the chain.
#include "streaming/recorder/FileWriter.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/BlockHandler.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Agc.h"
#include "engines/stages/BassMono.h"
#include "engines/stages/Bassdrive.h"
#include "engines/stages/Bassmax.h"
#include "engines/stages/Brickwall.h"
#include "engines/stages/Declip.h"
#include "engines/stages/Dehiss.h"
#include "engines/stages/Delos.h"
#include "engines/stages/Exciter.h"
#include "engines/stages/Natdyn.h"
#include "engines/stages/Phase.h"
#include "engines/stages/Softclip.h"
#include "engines/stages/Stereo.h"
#include "engines/stages/Truebass.h"
#include "streaming/StreamManager.h"

#include "platform/threads/FloatMode.h"
#include "support/RecorderRing.h"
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
    // The bypass runs the chain on unheard, so its rows take the same worst-case chain as the full ones.
    if (setting != Setting::AllOff) switchEverythingOn(config);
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
    // The bypass runs the chain on unheard, so its rows take the same worst-case chain as the full ones.
    if (setting != Setting::AllOff) switchEverythingOn(config);
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    engine.bypassActive = setting == Setting::Bypass;

    FileWriter& recorder = *engine.fileWriter();
    // The loop below takes the recorder's blocks itself: no writer thread, no files.
    test::openRecorderRingWithoutWriter(recorder, static_cast<uint32_t>(kRate), kChannels, frames);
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

// Chain slot 10: the width stage in dynamic mode followed by bass mono of order 2, on pink noise whose
// channels are correlated enough for the widening to work; each stage alone as well.
void stereoSlot(benchmark::State& st, bool stereo, bool bassMono) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.stereo.enabled = stereo;
    config.bassmono.enabled = bassMono;
    config.stereo.dynamic = true;
    config.bassmono.order = 2;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    auto input = test::pinkNoise(0.8, frames * 64, kChannels, 9);
    for (std::size_t f = 0; f < frames * 64; ++f) input[f * 2 + 1] = 0.8f * input[f * 2 + 1] + 0.5f * input[f * 2];
    std::vector<float> block(std::size_t(frames) * kChannels);
    std::size_t at = 0;
    for (auto _ : st) {
        std::copy_n(input.begin() + at, block.size(), block.begin());
        at = (at + block.size()) % input.size();
        const StageBlock stage{block.data(), frames, kChannels, false};
        stereoStage(*engine.state, engine.config, stage);
        bassMonoStage(*engine.state, engine.config, stage);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

void stageStereoBassMono(benchmark::State& st) { stereoSlot(st, true, true); }
void stageStereo(benchmark::State& st) { stereoSlot(st, true, false); }
void stageBassMono(benchmark::State& st) { stereoSlot(st, false, true); }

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

// What a limiter switched on again while audio runs costs the audio thread, once, before its first
// block: the peaks of its look-ahead window (20 ms, true peak) detected afresh from the delay line it kept
// feeding while off, and its gain set from them.
void brickwallResume(benchmark::State& st) {
    platform::ScopedFlushToZero ftz;
    VantorelEngine engine(tailConfig(256, false, true, false));
    engine.prepareOffline(256);
    const auto input = test::pinkNoise(1.0, 256, kChannels, 5);
    std::vector<float> output(input.size());
    processChain(engine, output.data(), input.data(), 256, false);
    for (auto _ : st) {
        resumeBrickwall(engine.state->brickwall);
        benchmark::ClobberMemory();
    }
}

// The clamp at full scale over a stereo block as the block handler runs it, with its count, on programme
// of which about a third lies beyond full scale (the block is refilled before every pass: the clamp works
// in place).
void holdAtFullScale(benchmark::State& st) {
    const auto frames = static_cast<uint32_t>(st.range(0));
    const auto input = test::pinkNoise(1.6, frames, kChannels, 13);
    std::vector<float> block(input.size());
    std::size_t held = 0;
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        held += holdWithinFullScale(block.data(), block.size());
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(held);
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK(brickwallResume);
BENCHMARK(holdAtFullScale)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, all_off, Setting::AllOff)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runChain, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, bypass, Setting::Bypass)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runBlock, full, Setting::Full)->Arg(64)->Arg(256)->Arg(1024);

BENCHMARK(stageSoftclip)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(stageStereoBassMono)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(stageStereo)->Arg(256);
BENCHMARK(stageBassMono)->Arg(256);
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

// --- Single-band dynamics and the equaliser alone ------------------------------------------------------------
// Each body over a block of a prepared engine, in its most expensive setting: the expander's gate closing on
// every sample, the de-esser at its defaults on hot programme and with the program-dependent law always
// compressing (an exact logarithm and exponential per sample), every band of the dynamic equaliser
// compressing, every equaliser band on.

namespace {

enum class Dynamics { ExpanderClosing, DesserDefaults, DesserProg, DyneqAllBands, EqAllBands };

void runDynamics(benchmark::State& st, Dynamics which) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    double peak = 1.0;
    switch (which) {
    case Dynamics::ExpanderClosing:
        config.expander.enabled = true;
        config.expander.threshold_db = 0.0;   // every level is below it
        peak = 0.5;
        break;
    case Dynamics::DesserDefaults:
        config.desser.enabled = true;
        break;
    case Dynamics::DesserProg:
        config.desser.enabled = true;
        config.desser.threshold_db = -60.0;
        config.desser.prog = 1.0;
        break;
    case Dynamics::DyneqAllBands:
        config.dyneq.enabled = true;
        for (DyneqBand& band : config.dyneq.bands) band.threshold_db = -80.0;
        peak = 0.5;
        break;
    case Dynamics::EqAllBands:
        config.eq.enabled = true;
        for (EqBand& band : config.eq.bands) band.gain_db = 3.0;
        peak = 0.5;
        break;
    }
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    DspState& state = *engine.state;

    const auto input = test::pinkNoise(peak, frames, kChannels, 5);
    std::vector<float> block(input.size());
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), block.begin());
        switch (which) {
        case Dynamics::ExpanderClosing:
            expanderStage(state, engine.config, stageBlock);
            break;
        case Dynamics::DesserDefaults:
        case Dynamics::DesserProg:
            desserStage(state, engine.config, stageBlock);
            break;
        case Dynamics::DyneqAllBands:
            dyneqStage(state, engine.config, stageBlock);
            break;
        case Dynamics::EqAllBands:
            eqStage(state, engine.config, stageBlock);
            break;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runDynamics, expander_closing, Dynamics::ExpanderClosing)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runDynamics, desser_defaults, Dynamics::DesserDefaults)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runDynamics, desser_prog, Dynamics::DesserProg)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runDynamics, dyneq_all_bands, Dynamics::DyneqAllBands)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runDynamics, eq_all_bands, Dynamics::EqAllBands)->Arg(64)->Arg(256)->Arg(1024);

// --- Phase rotator, high-frequency restoration and transient restorer alone -------------------------------
// Each body over a block of a prepared engine: the rotator with four sections on noise, the restoration
// with a fixed 11 kHz edge on noise, the transient restorer on drum-like hits that it boosts in most
// blocks (the share is reported as "boosting").

namespace {

// Noise bursts with a 1 ms rise and a 40 ms decay, one every `period` frames, each channel its own noise.
std::vector<float> drumHits(std::size_t frames, std::size_t period, uint32_t seed) {
    const auto noise = test::pinkNoise(1.0, frames, kChannels, seed);
    std::vector<float> out(noise.size());
    const double rise = 0.001 * kRate;
    const double decay = std::exp(-1.0 / (0.040 * kRate));
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f % period);
        const double envelope = 0.9 * std::min(1.0, t / rise) * std::pow(decay, std::max(0.0, t - rise));
        for (uint32_t c = 0; c < kChannels; ++c)
            out[f * kChannels + c] = static_cast<float>(envelope * noise[f * kChannels + c]);
    }
    return out;
}

enum class Restorer { Phase, Delos, Natdyn };

void runRestorer(benchmark::State& st, Restorer which) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.phase.enabled = which == Restorer::Phase;
    config.phase.stages = 4;
    config.delos.enabled = which == Restorer::Delos;
    config.delos.auto_ = false;
    config.delos.freq = 11000.0;
    config.natdyn.enabled = which == Restorer::Natdyn;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    DspState& state = *engine.state;

    // A long signal, so that the blocks differ as programme does: 64 blocks, taken in turn.
    constexpr std::size_t kBlocks = 64;
    const auto input = which == Restorer::Natdyn ? drumHits(frames * kBlocks, 1200, 7)
                                                 : test::pinkNoise(0.5, frames * kBlocks, kChannels, 5);
    const std::size_t blockSamples = std::size_t(frames) * kChannels;
    std::vector<float> block(blockSamples);
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    std::size_t at = 0;
    int64_t boosting = 0;
    for (auto _ : st) {
        std::copy_n(input.begin() + at, blockSamples, block.begin());
        at = (at + blockSamples) % input.size();
        switch (which) {
        case Restorer::Phase:
            phaseStage(state, engine.config, stageBlock);
            break;
        case Restorer::Delos:
            delosStage(state, engine.config, stageBlock);
            break;
        case Restorer::Natdyn: {
            NatdynState& natdyn = state.natdyn.object;
            natdyn.process(block.data(), frames, kChannels);
            bool boosted = false;
            for (double& peak : natdyn.bandGainPeak) {
                boosted = boosted || peak > 1.0;
                peak = 1.0;
            }
            boosting += boosted ? 1 : 0;
            break;
        }
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
    if (which == Restorer::Natdyn)
        st.counters["boosting"] = static_cast<double>(boosting) / static_cast<double>(st.iterations());
}

} // namespace

BENCHMARK_CAPTURE(runRestorer, phase_4_sections, Restorer::Phase)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runRestorer, delos_fixed_11k, Restorer::Delos)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runRestorer, natdyn_drums, Restorer::Natdyn)->Arg(64)->Arg(256)->Arg(1024);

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

// --- Bass drive and the aural exciter alone -------------------------------------------------------------------
// Each body over pink noise at its most expensive setting: bass drive with drive 8 in mode 2 (two tanh per
// sample), the exciter in mode 2 with drive 3.

namespace {

enum class Harmonics { Bassdrive, Exciter };

void runHarmonics(benchmark::State& st, Harmonics which) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.bassdrive.enabled = which == Harmonics::Bassdrive;
    config.bassdrive.drive = 8.0;
    config.bassdrive.mode = 2;
    config.bassdrive.harm_db = -6.0;
    config.exciter.enabled = which == Harmonics::Exciter;
    config.exciter.drive = 3.0;
    config.exciter.mode = 2;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    constexpr std::size_t kBlocks = 64;
    const auto input = test::pinkNoise(0.8, frames * kBlocks, kChannels, 11);
    const std::size_t blockSamples = std::size_t(frames) * kChannels;
    std::vector<float> block(blockSamples);
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    std::size_t at = 0;
    for (auto _ : st) {
        std::copy_n(input.begin() + at, blockSamples, block.begin());
        at = (at + blockSamples) % input.size();
        if (which == Harmonics::Bassdrive) {
            bassdriveStage(*engine.state, engine.config, stageBlock);
        } else {
            exciterStage(*engine.state, engine.config, stageBlock);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runHarmonics, bassdrive_drive8_both, Harmonics::Bassdrive)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runHarmonics, exciter_drive3_both, Harmonics::Exciter)->Arg(64)->Arg(256)->Arg(1024);

// --- Nine-band gain control and automatic equaliser alone ---------------------------------------------------
// Each body over a block of a prepared engine with all nine bands on, on pink noise: eight splits, nine gains
// and nine energies per sample.

namespace {

enum class NineBand { Mbagc, Autoeq };

void runNineBand(benchmark::State& st, NineBand which) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.mbagc.enabled = which == NineBand::Mbagc;
    config.autoeq.enabled = which == NineBand::Autoeq;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    DspState& state = *engine.state;

    constexpr std::size_t kBlocks = 64;
    const auto input = test::pinkNoise(0.5, frames * kBlocks, kChannels, 5);
    const std::size_t blockSamples = std::size_t(frames) * kChannels;
    std::vector<float> block(blockSamples);
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    std::size_t at = 0;
    for (auto _ : st) {
        std::copy_n(input.begin() + at, blockSamples, block.begin());
        at = (at + blockSamples) % input.size();
        if (which == NineBand::Mbagc) {
            state.mbagc.bandEnergy.fill(0.0);
            mbagcStage(state, engine.config, stageBlock);
        } else {
            autoeqStage(state, engine.config, stageBlock);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runNineBand, mbagc_all_bands, NineBand::Mbagc)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runNineBand, autoeq_all_bands, NineBand::Autoeq)->Arg(64)->Arg(256)->Arg(1024);

// --- The restoration head alone --------------------------------------------------------------------------------
// The seven always-running head sections (subsonic high-pass, both band-limiting low-pass sections, four
// de-hum notches) from the input into the head buffer; the de-clipper's repair of both channels on hot
// programme whose peaks are flattened into clipped runs; the de-hisser's eight bands on steady pink noise,
// after ten seconds in which every band's floor has settled on its level (every band then expands).
// Targets: head sections 800x real time, de-clipper 1000x, de-hisser 200x.

namespace {

enum class Restoration { HeadSections, Declip, Dehiss };

void runRestoration(benchmark::State& st, Restoration which) {
    platform::ScopedFlushToZero ftz;
    const auto frames = static_cast<uint32_t>(st.range(0));
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = frames;
    config.subsonic.enabled = config.subsonic.lp_enabled = true;
    config.dehum.enabled = true;
    config.dehum.harmonics = 3;
    config.declip.enabled = config.dehiss.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(frames);
    DspState& state = *engine.state;

    constexpr std::size_t kBlocks = 64;
    auto input = test::pinkNoise(which == Restoration::Declip ? 2.5 : 0.5, frames * kBlocks, kChannels, 5);
    if (which == Restoration::Declip)
        for (float& v : input) v = std::clamp(v, -1.0f, 1.0f);
    const std::size_t blockSamples = std::size_t(frames) * kChannels;
    std::vector<float> block(blockSamples);
    const StageBlock stageBlock{block.data(), frames, kChannels, false};
    if (which == Restoration::Dehiss) {
        for (std::size_t i = 0, at = 0; i < std::size_t(10 * kRate / frames); ++i, at = (at + blockSamples) % input.size()) {
            std::copy_n(input.begin() + at, blockSamples, block.begin());
            dehissBlock(state.dehiss, stageBlock);
        }
    }
    std::size_t at = 0;
    uint64_t repaired = 0;
    for (auto _ : st) {
        const float* in = input.data() + at;
        at = (at + blockSamples) % input.size();
        switch (which) {
        case Restoration::HeadSections:
            runHeadSections(state, block.data(), in, frames, kChannels);
            break;
        case Restoration::Declip:
            std::copy_n(in, blockSamples, block.begin());
            for (uint32_t c = 0; c < kChannels; ++c)
                repaired += declipChannel(block.data(), kChannels, c, frames, 0.97f, state.declip.runs[c]);
            break;
        case Restoration::Dehiss:
            std::copy_n(in, blockSamples, block.begin());
            dehissBlock(state.dehiss, stageBlock);
            state.dehiss.blockGainMin.fill(1.0f);
            break;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    if (which == Restoration::Declip)
        st.counters["repaired_per_block"] = double(repaired) / std::max<double>(1.0, double(st.iterations()));
    reportRates(st, frames);
}

} // namespace

BENCHMARK_CAPTURE(runRestoration, head_sections_lp_3_harmonics, Restoration::HeadSections)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runRestoration, declip_hot_programme, Restoration::Declip)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(runRestoration, dehiss_all_bands_expanding, Restoration::Dehiss)->Arg(64)->Arg(256)->Arg(1024);
