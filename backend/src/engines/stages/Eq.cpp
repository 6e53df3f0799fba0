#include "engines/stages/Eq.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <emmintrin.h>

namespace vantorel {

namespace {

enum EqType : int32_t { kPeaking = 0, kLowShelf = 1, kHighShelf = 2, kLowpass = 3, kHighpass = 4 };

// Normalised by a0 and stored whole: the audio thread may be running the section.
void storeSection(Biquad& section, double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
    relaxedStore(section.b0, b0 / a0);
    relaxedStore(section.b1, b1 / a0);
    relaxedStore(section.b2, b2 / a0);
    relaxedStore(section.a1, a1 / a0);
    relaxedStore(section.a2, a2 / a0);
}

bool memoriesRanAway(const EqState& s, uint32_t channels) noexcept {
    bool ranAway = false;
    for (const Biquad& section : s.bands) ranAway |= sectionRunaway(section, channels, kLargestSignalMemory);
    return ranAway;
}

} // namespace

void designEqBand(Biquad& section, const EqBand& band, double rate) noexcept {
    if (!relaxedLoad(band.enabled)) {
        setBiquadIdentity(section);
        return;
    }
    const double fc = std::clamp(relaxedLoad(band.freq), 10.0, 0.49 * rate);
    const double w0 = 2.0 * std::numbers::pi * fc / rate;
    const double q = std::max(relaxedLoad(band.q), 0.001);
    const double cosw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a = std::pow(10.0, relaxedLoad(band.gain_db) * 0.025);
    // The shelves take their slope from q through alpha: 2 sqrt(A) alpha.
    const double shelf = 2.0 * std::sqrt(a) * alpha;
    switch (relaxedLoad(band.type)) {
    case kLowShelf:
        storeSection(section, a * ((a + 1.0) - (a - 1.0) * cosw + shelf), 2.0 * a * ((a - 1.0) - (a + 1.0) * cosw),
                     a * ((a + 1.0) - (a - 1.0) * cosw - shelf), (a + 1.0) + (a - 1.0) * cosw + shelf,
                     -2.0 * ((a - 1.0) + (a + 1.0) * cosw), (a + 1.0) + (a - 1.0) * cosw - shelf);
        break;
    case kHighShelf:
        storeSection(section, a * ((a + 1.0) + (a - 1.0) * cosw + shelf), -2.0 * a * ((a - 1.0) + (a + 1.0) * cosw),
                     a * ((a + 1.0) + (a - 1.0) * cosw - shelf), (a + 1.0) - (a - 1.0) * cosw + shelf,
                     2.0 * ((a - 1.0) - (a + 1.0) * cosw), (a + 1.0) - (a - 1.0) * cosw - shelf);
        break;
    case kLowpass:
        storeSection(section, (1.0 - cosw) / 2.0, 1.0 - cosw, (1.0 - cosw) / 2.0, 1.0 + alpha, -2.0 * cosw,
                     1.0 - alpha);
        break;
    case kHighpass:
        storeSection(section, (1.0 + cosw) / 2.0, -(1.0 + cosw), (1.0 + cosw) / 2.0, 1.0 + alpha, -2.0 * cosw,
                     1.0 - alpha);
        break;
    default:   // peaking, and any type value the setter could not have stored
        storeSection(section, 1.0 + alpha * a, -2.0 * cosw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cosw,
                     1.0 - alpha / a);
        break;
    }
}

namespace {

// Channels c and c + 1 in the two lanes of SSE2 double vectors: the same operations in the same order as
// one channel at a time (Biquad::run, each band's output narrowed to float), so the results are identical,
// while the two channels' recursions run side by side.
void eqPair(EqState& s, const Biquad::Coefficients* k, const int* active, int count, float* samples,
            uint32_t frames, std::size_t stride, uint32_t c) noexcept {
    __m128d b0[kEqBandCount], b1[kEqBandCount], b2[kEqBandCount], a1[kEqBandCount], a2[kEqBandCount];
    __m128d z1[kEqBandCount], z2[kEqBandCount];
    for (int i = 0; i < count; ++i) {
        b0[i] = _mm_set1_pd(k[i].b0);
        b1[i] = _mm_set1_pd(k[i].b1);
        b2[i] = _mm_set1_pd(k[i].b2);
        a1[i] = _mm_set1_pd(k[i].a1);
        a2[i] = _mm_set1_pd(k[i].a2);
        const Biquad& band = s.bands[active[i]];
        z1[i] = _mm_set_pd(band.z1[c + 1], band.z1[c]);
        z2[i] = _mm_set_pd(band.z2[c + 1], band.z2[c]);
    }
    float* x = samples + c;
    for (uint32_t f = 0; f < frames; ++f, x += stride) {
        __m128d a = _mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, x[1], x[0]));
        for (int i = 0; i < count; ++i) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0[i], a), z1[i]);
            z1[i] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[i], a), _mm_mul_pd(a1[i], y)), z2[i]);
            z2[i] = _mm_sub_pd(_mm_mul_pd(b2[i], a), _mm_mul_pd(a2[i], y));
            a = _mm_cvtps_pd(_mm_cvtpd_ps(y));
        }
        const __m128 out = _mm_cvtpd_ps(a);
        x[0] = _mm_cvtss_f32(out);
        x[1] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
    }
    for (int i = 0; i < count; ++i) {
        Biquad& band = s.bands[active[i]];
        _mm_storel_pd(&band.z1[c], z1[i]);
        _mm_storeh_pd(&band.z1[c + 1], z1[i]);
        _mm_storel_pd(&band.z2[c], z2[i]);
        _mm_storeh_pd(&band.z2[c + 1], z2[i]);
    }
}

void eqSingle(EqState& s, const Biquad::Coefficients* k, const int* active, int count, float* samples,
              uint32_t frames, std::size_t stride, uint32_t c) noexcept {
    double z1[kEqBandCount], z2[kEqBandCount];
    for (int i = 0; i < count; ++i) {
        z1[i] = s.bands[active[i]].z1[c];
        z2[i] = s.bands[active[i]].z2[c];
    }
    float* x = samples + c;
    for (uint32_t f = 0; f < frames; ++f, x += stride) {
        float a = *x;
        for (int i = 0; i < count; ++i) a = static_cast<float>(Biquad::run(k[i], a, z1[i], z2[i]));
        *x = a;
    }
    for (int i = 0; i < count; ++i) {
        s.bands[active[i]].z1[c] = z1[i];
        s.bands[active[i]].z2[c] = z2[i];
    }
}

} // namespace

void eqStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    EqState& s = state.eq;
    // The bands that are on, in order, with their coefficients read once.
    Biquad::Coefficients k[kEqBandCount];
    int active[kEqBandCount];
    int count = 0;
    for (int b = 0; b < kEqBandCount; ++b) {
        if (relaxedLoad(s.bandEnabledMirror[b]) == 0) continue;
        active[count] = b;
        k[count] = s.bands[b].coefficients();
        ++count;
    }
    if (count == 0) return;
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    const std::size_t stride = block.channels;
    uint32_t c = 0;
    for (; c + 1 < processed; c += 2) eqPair(s, k, active, count, block.samples, block.frames, stride, c);
    if (c < processed) eqSingle(s, k, active, count, block.samples, block.frames, stride, c);
    // A NaN or infinity in a section's memories would stay there until the next start, and memories far
    // beyond full scale would ring for many seconds: every band of every channel restarts from rest.
    if (memoriesRanAway(s, processed))
        for (Biquad& section : s.bands) clearBiquadState(section);
}

void startEq(DspState& state, const EngineConfig& config, const StageStart& start) {
    EqState& s = state.eq;
    for (int b = 0; b < kEqBandCount; ++b) {
        clearBiquadState(s.bands[b]);
        s.bandEnabledMirror[b] = config.eq.bands[b].enabled ? 1 : 0;
        designEqBand(s.bands[b], config.eq.bands[b], start.sampleRate);
        s.bandRestart[b].discard();
    }
    s.clearMemories.discard();
}

void serviceEqRequests(DspState& state, const EngineConfig&) noexcept {
    // A stage or band that is off keeps its memories untouched (the body skips it), so memories left as
    // they were would ring out what it heard last, seconds or hours ago, the moment it is on again.
    EqState& s = state.eq;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeEq]))
        for (Biquad& section : s.bands) clearBiquadState(section);
    // A band switched off and on again before this block is heard as it was: clearing it would cut it.
    for (int b = 0; b < kEqBandCount; ++b)
        if (s.bandRestart[b].take() && relaxedLoad(s.bandEnabledMirror[b]) == 0) clearBiquadState(s.bands[b]);
}

namespace {

// A band's "enabled" is not a band key: it has its own switch.
constexpr std::array kBandKeys{
    integerKey<EqBand>("type", &EqBand::type, 0, 4),
    realKey<EqBand>("freq", &EqBand::freq, fixedLimit(10.0), rateLimit(0.49)),
    realKey<EqBand>("gain_db", &EqBand::gain_db, -24.0, 24.0),
    realKey<EqBand>("q", &EqBand::q, 0.1, 18.0),
};

// Design hook, while audio runs: the band's coefficients are recomputed (pass-through while it is off).
void eqBandChanged(const StageSetter& setter, int32_t band) {
    designEqBand(setter.state.eq.bands[band], setter.config.eq.bands[band], setter.sampleRate);
}

} // namespace

std::span<const ParamKey<EqBand>> eqBandKeys() noexcept { return kBandKeys; }

void applyEqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<EqBand>* entry = findParamKey(eqBandKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.eq.bands[band], *entry, value, setter.sampleRate);
    if (setter.running) eqBandChanged(setter, band);
}

void applyEqBandEnabled(const StageSetter& setter, int32_t band, bool on) {
    const bool wasOn = relaxedLoad(setter.state.eq.bandEnabledMirror[band]) != 0;
    relaxedStore(setter.config.eq.bands[band].enabled, on);
    relaxedStore(setter.state.eq.bandEnabledMirror[band], uint8_t{on});
    if (!setter.running) return;
    eqBandChanged(setter, band);
    // Cleared once the body no longer runs the band (mirror first), so that switching it on again starts
    // from silence; switching on never clears anything.
    if (wasOn && !on) setter.state.eq.bandRestart[band].post();
}

void eqSwitched(const StageSetter& setter, bool on) {
    // The chain reads the flag itself. Switching off while audio runs clears what the stage remembers, so
    // switching it on again starts from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.eq.clearMemories.post();
}

} // namespace vantorel
