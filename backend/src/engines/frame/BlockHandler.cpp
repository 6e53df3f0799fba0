// The audio thread's block handler: stream status accounting, the frame-synchronous hand-offs with their
// crossfade, the chain, the output measurements, the paced controller steps and readouts, and the
// hand-over of the finished block to the recorder and the stream outputs.
#include "engines/frame/BlockHandler.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/control/ParamLock.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Brickwall.h"
#include "streaming/StreamManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace vantorel {

namespace {

// The slow controllers step at most every 40 ms, the readouts every 50 ms.
constexpr double kControllerStepS = 0.04;
constexpr int64_t kReadoutPeriodNs = 49'999'999;   // a readout when more than this has passed
constexpr int kGoniometerPairs = 32;
constexpr double kNoLoudness = -100.0;   // readout for a missing or unusable loudness value
constexpr double kNoLevellerInput = -1000.0;

void countStreamStatus(DspState& s, uint32_t status) noexcept {
    if (status == 0) {
        relaxedStore(s.xrunRun, 0);
        return;
    }
    if ((status & kStatusOutputUnderflow) != 0)
        std::atomic_ref<int64_t>(s.outputUnderflows).fetch_add(1, std::memory_order_relaxed);
    if ((status & kStatusInputOverflow) != 0)
        std::atomic_ref<int64_t>(s.inputOverflows).fetch_add(1, std::memory_order_relaxed);
    const int32_t run = std::atomic_ref<int32_t>(s.xrunRun).fetch_add(1, std::memory_order_relaxed) + 1;
    if (run >= kXrunRunLength) {
        std::atomic_ref<int32_t>(s.xrunSides).fetch_or(kXrunSideOutput, std::memory_order_relaxed);
        relaxedStore(s.xrunRunFlag, true);
    }
}

// The old render of a hand-off block, into the crossfade buffer. The limiter's look-ahead ring is
// written twice from the same position, so its position and gain are put back for the new render:
// otherwise the block would leave the limiter one block ahead of its own delay line.
void renderOld(VantorelEngine& engine, const float* in, uint32_t frames) noexcept {
    BrickwallState& bw = engine.state->brickwall;
    const int32_t writeIndex = bw.writeIndex;
    const double gain = bw.gain;
    processChain(engine, engine.state->crossfadeBuffer.data(), in, frames, true);
    bw.writeIndex = writeIndex;
    bw.gain = gain;
}

// Raised-cosine crossfade from the old render to the new one in `out`, over the frames from `start` on
// (before it the old render alone). The weight is computed in single precision exactly as written, so
// the first frame faded is the old render alone.
void crossfade(float* out, const float* old, uint32_t frames, uint32_t channels, uint32_t start) noexcept {
    for (uint32_t i = 0; i < start; ++i)
        for (uint32_t c = 0; c < channels; ++c) out[std::size_t(i) * channels + c] = old[std::size_t(i) * channels + c];
    const float step = 1.0f / static_cast<float>(frames - start);
    for (uint32_t i = start; i < frames; ++i) {
        const float w = 0.5f - 0.5f * std::cos(static_cast<float>(i - start) * step * 3.1415927f);
        const std::size_t first = std::size_t(i) * channels;
        for (uint32_t c = 0; c < channels; ++c) {
            const float o = old[first + c];
            out[first + c] = o + w * (out[first + c] - o);
        }
    }
}

bool claim(std::atomic<FrameSyncState>& word) noexcept {
    if (word.load(std::memory_order_relaxed) != FrameSyncState::Requested) return false;
    FrameSyncState expected = FrameSyncState::Requested;
    // Acquire: what the requester set up before it stored Requested is visible from here on.
    return word.compare_exchange_strong(expected, FrameSyncState::Claimed, std::memory_order_acq_rel,
                                        std::memory_order_relaxed);
}

// The crossfade of a hand-off block, held at the limiter's ceiling when the settings now in force run the
// limiter: the old render may not have passed it (the raw input of a bypass that ends, settings that had
// it off), and the block is heard with the new settings, whose limiter lets no later block past it. It
// is held by the limiter's own measure, true peak when it oversamples, so it is no louder than the
// blocks after it by any meter.
void crossfadeIntoNew(VantorelEngine& engine, float* out, uint32_t frames, uint32_t channels) noexcept {
    DspState& s = *engine.state;
    const BrickwallState& bw = s.brickwall;
    // The new render's first frames leave the limiter's delay line from before this block, as the old
    // render's do; what the new settings made of this block (every stage having heard it once already in
    // the old render) comes out only after the delay. The fade starts there, so that whatever that second
    // hearing left at its start is faded in from nothing rather than heard at a tenth of its size.
    const bool limited = !engine.bypassActive.load(std::memory_order_relaxed) &&
                         relaxedLoad(bw.enabledMirror) != 0 && bw.ringLength > 0;
    const uint32_t delay =
        limited ? static_cast<uint32_t>(std::max(relaxedLoad(bw.lookaheadSamples), int32_t{0}) + kTruePeakDelay) : 0;
    crossfade(out, s.crossfadeBuffer.data(), frames, channels, delay < frames / 2 ? delay : 0);
    // The old render is done with: its buffer and the stage crossfade's are the hold's scratch room.
    if (limited)
        holdAtBrickwallTruePeak(bw, StageBlock{out, frames, channels, false}, s.crossfadeBuffer.data(),
                                s.stageFadeBuffer.data());
}

bool serveBypassHandOff(VantorelEngine& engine, float* out, const float* in, uint32_t frames,
                        uint32_t channels) noexcept {
    if (!claim(engine.bypassHandshake)) return false;
    renderOld(engine, in, frames);
    engine.bypassActive.store(relaxedLoad(engine.bypassRequested), std::memory_order_relaxed);
    processChain(engine, out, in, frames, false);
    crossfadeIntoNew(engine, out, frames, channels);
    engine.bypassHandshake.store(FrameSyncState::Done, std::memory_order_release);
    return true;
}

// Marks this thread as working under the parameter mutex its requester holds, for the life of the
// object, also when the preset application throws.
class ParamsHeldScope {
public:
    ParamsHeldScope() noexcept { setParamsHeld(); }
    ~ParamsHeldScope() { clearParamsHeld(); }
    ParamsHeldScope(const ParamsHeldScope&) = delete;
    ParamsHeldScope& operator=(const ParamsHeldScope&) = delete;
};

// Tells the bank requester's side that this thread has left a claimed hand-off through an exception:
// the word then stays Claimed, and whoever waits for the hand-off to end must not wait for Done.
class AbandonOnThrow {
public:
    explicit AbandonOnThrow(std::atomic<bool>& abandoned) noexcept
        : abandoned_(abandoned), exceptions_(std::uncaught_exceptions()) {}
    ~AbandonOnThrow() {
        if (std::uncaught_exceptions() > exceptions_) abandoned_.store(true, std::memory_order_release);
    }
    AbandonOnThrow(const AbandonOnThrow&) = delete;
    AbandonOnThrow& operator=(const AbandonOnThrow&) = delete;

private:
    std::atomic<bool>& abandoned_;
    int exceptions_;
};

// May throw what the preset application throws; the word then stays Claimed and the requester reports
// the hand-off as unfinished after its wait.
bool serveBankHandOff(VantorelEngine& engine, float* out, const float* in, uint32_t frames, uint32_t channels) {
    if (!claim(engine.bankHandshake)) return false;
    DspState& s = *engine.state;
    renderOld(engine, in, frames);
    {
        AbandonOnThrow abandonOnThrow(engine.bankHandOffAbandoned);
        // Our own reference while applying, dropped before Done (or before the abandon mark): once the
        // requester's side sees either, it may release the parked preset, and the last reference is then
        // never this thread's.
        const Poco::JSON::Object::Ptr preset = s.parkedPreset;
        ParamsHeldScope held;
        const int32_t applied = engine.blockHooks.applyPreset ? engine.blockHooks.applyPreset(engine, preset) : 0;
        relaxedStore(s.parkedStagesApplied, applied);
        if (s.parkedOrderValid) engine.publishChainOrder(s.parkedOrderRow);
    }
    processChain(engine, out, in, frames, false);
    crossfadeIntoNew(engine, out, frames, channels);
    engine.bankHandshake.store(FrameSyncState::Done, std::memory_order_release);
    return true;
}

// Seconds since a step time, starting the schedule at `now` the first time.
double secondsSince(int64_t& stepAt, int64_t now) noexcept {
    if (relaxedLoad(stepAt) == 0) relaxedStore(stepAt, now);
    return static_cast<double>(now - relaxedLoad(stepAt)) * 1e-9;
}

void autoeqStep(VantorelEngine& engine, int64_t now) {
    DspState& s = *engine.state;
    AutoeqState& eq = s.autoeq;
    const double dt = secondsSince(s.autoeqStepAt, now);
    if (dt < kControllerStepS) return;
    relaxedStore(s.autoeqStepAt, now);
    std::array<double, kAutoeqBandCount> levels;
    const double count = std::max(eq.sampleCount, 1.0);
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        levels[k] = eq.bandEnergy[k] / count;
        eq.bandEnergy[k] = 0.0;
    }
    eq.sampleCount = 0.0;
    if (engine.blockHooks.autoeqUpdate) engine.blockHooks.autoeqUpdate(eq, levels, dt, engine.config.autoeq);
    const double makeup = relaxedLoad(eq.makeupDb);
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        const float db = static_cast<float>(relaxedLoad(eq.gainDb[k]) + makeup);
        relaxedStore(eq.bandGain[k], static_cast<double>(fastExp2(db * 0.1660964f)));
    }
}

void levellerStep(VantorelEngine& engine, LoudnessMeter* outLoudness, int64_t now) {
    DspState& s = *engine.state;
    const double dt = secondsSince(s.agcStepAt, now);
    if (dt < kControllerStepS) return;
    relaxedStore(s.agcStepAt, now);
    double loudness = outLoudness != nullptr ? outLoudness->shortTermLoudness() : kNoLevellerInput;
    const AgcParams& params = engine.config.agc;
    AgcController& controller = s.agc.controller;
    const double windowS = relaxedLoad(params.window_s);
    if (windowS > 3.0 && engine.blockHooks.agcWindowLoudness)
        loudness = engine.blockHooks.agcWindowLoudness(s.agc.history, loudness, controller.gainDb + controller.boostDb,
                                                       dt, windowS, relaxedLoad(params.gate_lufs));
    if (engine.blockHooks.agcStep) relaxedStore(s.agcGainDb, engine.blockHooks.agcStep(controller, loudness, dt, params));
    relaxedStore(s.agcBoostDb, controller.boostDb);
}

double loudnessReadout(double value) noexcept { return std::isfinite(value) ? value : kNoLoudness; }

void readouts(VantorelEngine& engine, const float* out, uint32_t frames, uint32_t channels, int32_t pair,
              int64_t now) noexcept {
    DspState& s = *engine.state;
    LoudnessMeter* in = s.inLoudnessState(pair);
    LoudnessMeter* outState = s.outLoudnessState(pair);
    relaxedStore(s.inMomentary, in != nullptr ? loudnessReadout(in->momentaryLoudness()) : kNoLoudness);
    relaxedStore(s.inIntegrated, in != nullptr ? loudnessReadout(in->integratedLoudness()) : kNoLoudness);
    relaxedStore(s.outMomentary, outState != nullptr ? loudnessReadout(outState->momentaryLoudness()) : kNoLoudness);
    relaxedStore(s.outIntegrated, outState != nullptr ? loudnessReadout(outState->integratedLoudness()) : kNoLoudness);

    const int64_t correlationAt = relaxedLoad(s.correlationAt);
    const double dt = correlationAt == 0 ? 0.05 : static_cast<double>(now - correlationAt) * 1e-9;
    relaxedStore(s.correlationAt, now);
    relaxedStore(s.corrIn, updateCorrelation(s.corrInSmoothing, s.headBuffer.data(), frames, channels, dt));
    relaxedStore(s.corrOut, updateCorrelation(s.corrOutSmoothing, out, frames, channels, dt));

    const uint32_t step = frames > 63 ? frames / kGoniometerPairs : 1;
    const uint32_t right = channels > 1 ? 1 : 0;
    int32_t taken = 0;
    for (uint32_t f = 0; f < frames && taken < kGoniometerPairs; f += step, ++taken) {
        relaxedStore(s.goniometerL[taken], out[std::size_t(f) * channels]);
        relaxedStore(s.goniometerR[taken], out[std::size_t(f) * channels + right]);
    }
    relaxedStore(s.goniometerCount, taken);

    // The transient restorer's largest boost per band since the last readout, taken and started afresh.
    NatdynState& natdyn = s.natdyn.object;
    for (int b = 0; b < 3; ++b) {
        const double ratio = natdyn.bandGainPeak[b];
        natdyn.bandGainPeak[b] = 1.0;
        relaxedStore(s.natdynBoostDb[b], ratio > 1.0005 ? std::round(2000.0 * std::log10(ratio)) * 0.01 : 0.0);
    }

    if (relaxedLoad(s.truebass.enabledMirror) != 0) {
        const TruebassState& tb = s.truebass.object;
        relaxedStore(s.truebassF0, std::round(tb.reportedFrequency * 10.0) * 0.1);
        relaxedStore(s.truebassConf, std::round(tb.confidence * 100.0) * 0.01);
        relaxedStore(s.truebassAddDb,
                     tb.addedLevel > 1e-7 ? std::round(200.0 * std::log10(tb.addedLevel)) * 0.1 : kNoLoudness);
    } else {
        relaxedStore(s.truebassF0, 0.0);
        relaxedStore(s.truebassConf, 0.0);
        relaxedStore(s.truebassAddDb, kNoLoudness);
    }
}

} // namespace

std::size_t holdWithinFullScale(float* block, std::size_t samples) noexcept {
    // Four samples at a time, as masks rather than branches: the bound is +-1 with the sample's sign (0 for
    // a NaN, which has no sign to go by), and a sample within full scale is selected as it is, bit for bit
    // (a comparison never changes its operand, also where denormals read as zero). The count rides on the
    // same mask: its lanes are -1 where a sample is within, summed with one integer add per four samples.
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 signBit = _mm_set1_ps(-0.0f);
    __m128i withinLanes = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        const __m128 x = _mm_loadu_ps(block + i);
        const __m128 within = _mm_cmple_ps(_mm_andnot_ps(signBit, x), one);   // false for a NaN
        const __m128 bound = _mm_and_ps(_mm_cmpord_ps(x, x), _mm_or_ps(_mm_and_ps(x, signBit), one));
        _mm_storeu_ps(block + i, _mm_or_ps(_mm_and_ps(within, x), _mm_andnot_ps(within, bound)));
        withinLanes = _mm_add_epi32(withinLanes, _mm_castps_si128(within));
    }
    // Each lane counts at most samples / 4 (a block is far below 2^31 samples).
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), withinLanes);
    std::size_t held = i + static_cast<std::size_t>(static_cast<int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3]);
    for (; i < samples; ++i) {
        const float x = block[i];
        if (std::fabs(x) <= 1.0f) continue;
        block[i] = std::isnan(x) ? 0.0f : std::copysign(1.0f, x);
        ++held;
    }
    return held;
}

std::int64_t steadyClockNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double updateCorrelation(double& smoothing, const float* samples, std::uint32_t frames, std::uint32_t channels,
                         double dtS) noexcept {
    double r = 0.0;
    bool valid = false;
    if (samples != nullptr && frames > 0 && channels > 0) {
        double a = 0.0, b = 0.0, c = 0.0;
        if (channels == 1) {
            for (uint32_t f = 0; f < frames; ++f) {
                const double x = samples[f];
                a += x * x;
            }
            b = c = a;
        } else {
            for (uint32_t f = 0; f < frames; ++f) {
                const double left = samples[std::size_t(f) * channels];
                const double right = samples[std::size_t(f) * channels + 1];
                a += left * left;
                b += right * right;
                c += left * right;
            }
        }
        const double level = std::sqrt(std::max(0.5 / frames * (a + b), 0.0));
        const double norm = std::sqrt(a * b);
        const double blockCorrelation = norm > 1e-20 ? c / norm : 0.0;
        // A block whose sums overflowed would leave NaN in the smoothing value for good.
        if (level >= 0.001 && norm > 1e-20 && std::isfinite(blockCorrelation)) {
            r = std::clamp(blockCorrelation, -1.0, 1.0);
            valid = true;
        }
    }
    if (!(dtS > 0.0 && dtS < 1.0)) dtS = 0.05;
    const double k = std::exp(-dtS / 0.3);
    double next = r + k * (smoothing - r);
    if (!valid && std::fabs(next) < 0.002) next = 0.0;
    smoothing = next;
    return next;
}

void VantorelEngine::processBlock(float* out, const float* in, uint32_t frames, uint32_t status) {
    DspState& s = *state;
    // Before anything reads a loudness state: a loudness reset frees the pair it retired only once a
    // later block has begun.
    s.beginLoudnessBlock();
    // Every call counts, also a block that is then refused: the watchdogs judge the stream, not the block.
    countStreamStatus(s, status);

    const uint32_t channels = relaxedLoad(config.channels);
    const std::size_t samples = std::size_t(frames) * channels;
    const std::size_t capacity = std::min(s.headBuffer.size(), s.crossfadeBuffer.size());
    if (out == nullptr || samples == 0 || samples > capacity) {
        // Whatever the device buffer held from an earlier block must not be played again.
        if (out != nullptr) std::fill_n(out, samples, 0.0f);
        return;
    }

    s.analyser.push(SpectrumAnalyser::kInputSide, in, frames, channels);

    // At most one hand-off per block, the bypass first; a bank request waits for a later block.
    if (!serveBypassHandOff(*this, out, in, frames, channels) && !serveBankHandOff(*this, out, in, frames, channels))
        processChain(*this, out, in, frames, false);

    // The block as it leaves: `out` is the device's own buffer, and the recorder and the stream outputs
    // take this same block. Whatever state the programme is in (bypassed, the limiter or every stage off,
    // a plug-in's or an overflowing stage's samples), nothing beyond digital full scale goes on: a device
    // that takes integers would have the audio library convert it, which wraps a sample just below -1 to
    // near positive full scale. The meters, the output loudness and, through it, the leveller measure what
    // is heard.
    const std::size_t held = holdWithinFullScale(out, samples);
    // Counted, so that programme cut at full scale is told from a clean full-scale peak (meters, log).
    if (held != 0) s.heldAtFullScale.fetch_add(static_cast<int64_t>(held), std::memory_order_relaxed);

    raisePeakMeters(s.outPeak, out, frames, channels);
    const int32_t pair = s.loudnessPairInUse();
    LoudnessMeter* outLoudness = s.outLoudnessState(pair);
    if (outLoudness != nullptr) outLoudness->addFrames(out, frames);

    const int64_t now = blockHooks.clock ? blockHooks.clock() : steadyClockNs();
    const bool bypassed = bypassActive.load(std::memory_order_relaxed);
    if (!bypassed && relaxedLoad(s.autoeq.enabledMirror) != 0) autoeqStep(*this, now);
    if (!bypassed && relaxedLoad(config.agc.enabled)) levellerStep(*this, outLoudness, now);

    s.analyser.pushHeld(SpectrumAnalyser::kOutputSide, out, frames, channels);

    if (now - relaxedLoad(loudnessReadAt) > kReadoutPeriodNs) {
        relaxedStore(loudnessReadAt, now);
        readouts(*this, out, frames, channels, pair, now);
    }

    const int32_t tag = static_cast<int32_t>(channels);
    // The recorder counts what it cannot take (its writer busy or behind) as lost audio.
    FileWriter* recorder = writer.get();
    if (recorder != nullptr && recorder->enabled.load(std::memory_order_relaxed) &&
        recorder->running.load(std::memory_order_relaxed))
        recorder->handOver(out, samples, tag);

    // Into each enabled output's ring, lock-free; the eight workers are woken together every few blocks.
    if (StreamManager* outputs = streams.get()) outputs->handOver(out, samples, tag);
}

} // namespace vantorel
