#include "engines/stages/Eq.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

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

bool memoriesFinite(const EqState& s, uint32_t channels) noexcept {
    bool finite = true;
    for (const Biquad& section : s.bands)
        for (uint32_t c = 0; c < channels; ++c)
            finite = finite && std::isfinite(section.z1[c]) && std::isfinite(section.z2[c]);
    return finite;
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
    for (uint32_t c = 0; c < processed; ++c) {
        double z1[kEqBandCount], z2[kEqBandCount];
        for (int i = 0; i < count; ++i) {
            z1[i] = s.bands[active[i]].z1[c];
            z2[i] = s.bands[active[i]].z2[c];
        }
        float* x = block.samples + c;
        for (uint32_t f = 0; f < block.frames; ++f, x += stride) {
            float a = *x;
            for (int i = 0; i < count; ++i) a = static_cast<float>(Biquad::run(k[i], a, z1[i], z2[i]));
            *x = a;
        }
        for (int i = 0; i < count; ++i) {
            s.bands[active[i]].z1[c] = z1[i];
            s.bands[active[i]].z2[c] = z2[i];
        }
    }
    // A NaN or infinity in a section's memories would stay there until the next start: every band of
    // every channel restarts from rest.
    if (!memoriesFinite(s, processed))
        for (Biquad& section : s.bands) clearBiquadState(section);
}

void startEq(DspState& state, const EngineConfig& config, const StageStart& start) {
    EqState& s = state.eq;
    for (int b = 0; b < kEqBandCount; ++b) {
        clearBiquadState(s.bands[b]);
        s.bandEnabledMirror[b] = config.eq.bands[b].enabled ? 1 : 0;
        designEqBand(s.bands[b], config.eq.bands[b], start.sampleRate);
    }
}

void serviceEqRequests(DspState&, const EngineConfig&) noexcept {
    // Nothing to serve: the stage switch leaves the memories alone, and band changes are coefficients only.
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
    relaxedStore(setter.config.eq.bands[band].enabled, on);
    relaxedStore(setter.state.eq.bandEnabledMirror[band], uint8_t{on});
    if (setter.running) eqBandChanged(setter, band);
}

void eqSwitched(const StageSetter&, bool) {
    // The chain reads the flag itself; the band memories stay as they are.
}

} // namespace vantorel
