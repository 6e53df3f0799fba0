#include "engines/stages/Phase.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include <emmintrin.h>

namespace vantorel {

namespace {

constexpr int kSections = 4;

// A section at or above this fraction of the rate would sit on Nyquist: it stays identity.
constexpr double kTopFraction = 0.49;

using Sections = std::array<Biquad::Coefficients, kSections>;

// The cascade for two channels side by side, the two lanes of one SSE2 double vector: the same operations
// in the same order as runSingle (no fused multiply-add), so both give identical results, while the two
// channels' dependency chains overlap.
void runPair(std::array<Biquad, 4>& allpass, const Sections& k, float* samples, uint32_t frames, uint32_t stride,
             uint32_t c) noexcept {
    __m128d b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections], z1[kSections], z2[kSections];
    for (int i = 0; i < kSections; ++i) {
        b0[i] = _mm_set1_pd(k[i].b0);
        b1[i] = _mm_set1_pd(k[i].b1);
        b2[i] = _mm_set1_pd(k[i].b2);
        a1[i] = _mm_set1_pd(k[i].a1);
        a2[i] = _mm_set1_pd(k[i].a2);
        z1[i] = _mm_set_pd(allpass[i].z1[c + 1], allpass[i].z1[c]);
        z2[i] = _mm_set_pd(allpass[i].z2[c + 1], allpass[i].z2[c]);
    }
    float* at = samples + c;
    for (uint32_t f = 0; f < frames; ++f, at += stride) {
        __m128d x = _mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, at[1], at[0]));
        for (int i = 0; i < kSections; ++i) {
            // b1 x + z2 does not wait for y, which keeps the chain from one sample to the next at an add,
            // a multiply and a subtraction.
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0[i], x), z1[i]);
            z1[i] = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(b1[i], x), z2[i]), _mm_mul_pd(a1[i], y));
            z2[i] = _mm_sub_pd(_mm_mul_pd(b2[i], x), _mm_mul_pd(a2[i], y));
            x = _mm_cvtps_pd(_mm_cvtpd_ps(y));   // each section's output is a float
        }
        const __m128 out = _mm_cvtpd_ps(x);
        at[0] = _mm_cvtss_f32(out);
        at[1] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
    }
    for (int i = 0; i < kSections; ++i) {
        _mm_storel_pd(&allpass[i].z1[c], z1[i]);
        _mm_storeh_pd(&allpass[i].z1[c + 1], z1[i]);
        _mm_storel_pd(&allpass[i].z2[c], z2[i]);
        _mm_storeh_pd(&allpass[i].z2[c + 1], z2[i]);
    }
}

void runSingle(std::array<Biquad, 4>& allpass, const Sections& k, float* samples, uint32_t frames, uint32_t stride,
               uint32_t c) noexcept {
    double z1[kSections], z2[kSections];
    for (int i = 0; i < kSections; ++i) {
        z1[i] = allpass[i].z1[c];
        z2[i] = allpass[i].z2[c];
    }
    float* at = samples + c;
    for (uint32_t f = 0; f < frames; ++f, at += stride) {
        float x = *at;
        for (int i = 0; i < kSections; ++i) {
            const double xd = x;
            const double y = k[i].b0 * xd + z1[i];
            z1[i] = (k[i].b1 * xd + z2[i]) - k[i].a1 * y;
            z2[i] = k[i].b2 * xd - k[i].a2 * y;
            x = static_cast<float>(y);
        }
        *at = x;
    }
    for (int i = 0; i < kSections; ++i) {
        allpass[i].z1[c] = z1[i];
        allpass[i].z2[c] = z2[i];
    }
}

// The most positive and most negative finite samples of the processed channels. A non-finite sample is
// read as 0, which neither extreme (both start at 0) takes.
struct Extremes {
    float max = 0.0f;
    float min = 0.0f;
};

Extremes extremes(const float* samples, uint32_t frames, uint32_t stride, uint32_t processed) noexcept {
    Extremes e;
    if (processed == stride) {
        // Every channel is processed: one contiguous run, four samples at a time. A non-finite sample has
        // every exponent bit set; it is masked to 0 before it reaches the maximum and the minimum.
        const std::size_t n = std::size_t(frames) * stride;
        const __m128i exponent = _mm_set1_epi32(0x7F800000);
        __m128 largest = _mm_setzero_ps();
        __m128 smallest = _mm_setzero_ps();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128 x = _mm_loadu_ps(samples + i);
            const __m128i bits = _mm_and_si128(_mm_castps_si128(x), exponent);
            const __m128 finite = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(bits, exponent)), x);
            largest = _mm_max_ps(largest, finite);
            smallest = _mm_min_ps(smallest, finite);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, largest);
        for (const float v : lanes) e.max = v > e.max ? v : e.max;
        _mm_store_ps(lanes, smallest);
        for (const float v : lanes) e.min = v < e.min ? v : e.min;
        for (; i < n; ++i) {
            const float x = isNonFinite(samples[i]) ? 0.0f : samples[i];
            e.max = x > e.max ? x : e.max;
            e.min = x < e.min ? x : e.min;
        }
        return e;
    }
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < processed; ++c) {
            const float raw = samples[std::size_t(f) * stride + c];
            const float x = isNonFinite(raw) ? 0.0f : raw;
            e.max = x > e.max ? x : e.max;
            e.min = x < e.min ? x : e.min;
        }
    return e;
}

// One NaN or infinity would stay in the memories for good (and the identity sections of a switched-off
// stage run too), and memories far beyond full scale would ring for a long time: every section of every
// channel starts again from rest once any memory ran away.
void restartRunawayMemories(std::array<Biquad, 4>& allpass, uint32_t processed) noexcept {
    bool ranAway = false;
    for (const Biquad& section : allpass) ranAway |= sectionRunaway(section, processed, kLargestSignalMemory);
    if (ranAway)
        for (Biquad& each : allpass) clearBiquadState(each);
}

void designAllpass(Biquad& section, double fc, double k, double rate) noexcept {
    fc = std::max(fc, 10.0);
    const double w0 = 2.0 * std::numbers::pi * fc / rate;
    const double a0 = 1.0 + k * std::sin(w0);
    const double edge = (1.0 - k * std::sin(w0)) / a0;
    const double middle = -2.0 * std::cos(w0) / a0;
    relaxedStore(section.b0, edge);
    relaxedStore(section.b1, middle);
    relaxedStore(section.b2, 1.0);
    relaxedStore(section.a1, middle);
    relaxedStore(section.a2, edge);
}

} // namespace

int32_t designPhaseRotator(std::array<Biquad, 4>& sections, double freq, double q, int32_t stages, double rate,
                           bool on) noexcept {
    const int32_t n = std::clamp<int32_t>(stages, 1, kSections);
    if (!on) {
        for (Biquad& section : sections) setBiquadIdentity(section);
        return 0;
    }
    const double k = 0.5 / std::max(q, 0.001);
    for (int m = 0; m < kSections; ++m) {
        const double fc = freq * double(1 << m);
        if (m < n && fc < kTopFraction * rate)
            designAllpass(sections[m], fc, k, rate);
        else
            setBiquadIdentity(sections[m]);
    }
    return n;
}

void phaseStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    PhaseState& s = state.phase;
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    if (processed == 0 || block.frames == 0) return;
    const Extremes in = extremes(block.samples, block.frames, block.channels, processed);

    Sections k;
    for (int i = 0; i < kSections; ++i) k[i] = s.allpass[i].coefficients();
    uint32_t c = 0;
    for (; c + 1 < processed; c += 2) runPair(s.allpass, k, block.samples, block.frames, block.channels, c);
    if (c < processed) runSingle(s.allpass, k, block.samples, block.frames, block.channels, c);
    restartRunawayMemories(s.allpass, processed);

    // The extremes are peak meters: a dry run (the old render of a crossfade) is never heard, so it
    // merges nothing.
    if (block.dryRun) return;
    const Extremes out = extremes(block.samples, block.frames, block.channels, processed);
    atomicRaise(s.inMax, in.max);
    atomicLower(s.inMin, in.min);
    atomicRaise(s.outMax, out.max);
    atomicLower(s.outMin, out.min);
}

void phasePassThrough(DspState& state, const StageBlock& block) noexcept {
    PhaseState& s = state.phase;
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    if (processed == 0 || block.frames == 0 || block.dryRun) return;
    const Extremes in = extremes(block.samples, block.frames, block.channels, processed);
    atomicRaise(s.inMax, in.max);
    atomicLower(s.inMin, in.min);
    atomicRaise(s.outMax, in.max);
    atomicLower(s.outMin, in.min);
}

void resumePhase(DspState& state) noexcept {
    for (Biquad& section : state.phase.allpass) clearBiquadState(section);
}

void startPhase(DspState& state, const EngineConfig& config, const StageStart& start) {
    PhaseState& s = state.phase;
    const PhaseParams& p = config.phase;
    for (Biquad& section : s.allpass) clearBiquadState(section);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    relaxedStore(s.sectionCount, designPhaseRotator(s.allpass, p.freq, p.q, p.stages, start.sampleRate, p.enabled));

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (p.enabled) {
        const int count = s.sectionCount;
        poco_information(log, Poco::format("VantorelEngine: Phase Rotator active, %d all-pass stage%s @ base=%.1f Hz, "
                                           "Q=%.2f (cascade f / 2f / 4f / 8f)",
                                           count, std::string(count == 1 ? "" : "s"), p.freq, p.q));
    } else {
        poco_information(log, std::string("VantorelEngine: Phase Rotator disabled (identity)"));
    }
}

void servicePhaseRequests(DspState&, const EngineConfig&) noexcept {
    // Neither a setter nor the switch clears the cascade's memories: there is nothing to carry out.
}

namespace {

constexpr std::array kKeys{
    realKey<PhaseParams>("freq", &PhaseParams::freq, fixedLimit(20.0), rateLimit(0.2)),
    realKey<PhaseParams>("q", &PhaseParams::q, 0.1, 5.0),
    integerKey<PhaseParams>("stages", &PhaseParams::stages, 1, 4),
};

void redesign(const StageSetter& setter, bool on) {
    const PhaseParams& p = setter.config.phase;
    PhaseState& s = setter.state.phase;
    relaxedStore(s.sectionCount, designPhaseRotator(s.allpass, p.freq, p.q, p.stages, setter.sampleRate, on));
}

// Design hook, while audio runs: the all-pass cascade is recomputed with the mirror as its switch and
// the section count stored; memories stay.
void phaseParamChanged(const StageSetter& setter, int) {
    redesign(setter, relaxedLoad(setter.state.phase.enabledMirror) != 0);
}

// Design hook of the stage switch, while audio runs: the cascade follows the new switch state.
void phaseRedesignForSwitch(const StageSetter& setter, bool on) {
    redesign(setter, on);
}

} // namespace

std::span<const ParamKey<PhaseParams>> phaseParamKeys() noexcept { return kKeys; }

void applyPhaseParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<PhaseParams>* entry = findParamKey(phaseParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.phase, *entry, value, setter.sampleRate);
    if (setter.running) phaseParamChanged(setter, entry->effect);
}

void phaseSwitched(const StageSetter& setter, bool on) {
    // Switched off while audio runs, the cascade keeps its design: the chain runs it for one more block,
    // fading it out, and then passes the programme by it.
    if (setter.running && on) phaseRedesignForSwitch(setter, on);
}

} // namespace vantorel
