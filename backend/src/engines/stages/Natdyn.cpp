#include "engines/stages/Natdyn.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace vantorel {

namespace {

constexpr int kBands = 3;
// Time constants and crossovers of slower rates would degenerate: such rates count as this one.
constexpr double kLowestRate = 8000.0;
// A fast envelope below this (about -50 dBFS) is never boosted: attacks in the noise floor are no punch.
constexpr double kQuietestAttack = 0.003;

// First-order low-pass crossover at fc: b0 and a1 of y = b0 x + z; z = b0 x - a1 y.
void designCrossover(double& b0, double& a1, double fc, double rate) noexcept {
    fc = std::clamp(fc, 10.0, 0.49 * rate);
    const double k = std::tan(std::numbers::pi * fc / rate);
    relaxedStore(b0, k / (1.0 + k));
    relaxedStore(a1, 2.0 * k / (1.0 + k) - 1.0);
}

inline float crossover(double b0, double a1, float x, double& z) noexcept {
    const double xb = b0 * x;
    const double y = xb + z;
    z = xb - a1 * y;
    return static_cast<float>(y);
}

// What one block reads of the coefficients, loaded whole once.
struct Coefficients {
    double exponentScale, thresholdRatio, attack, release, punch, slowRelease, crest;
    double lowB0, lowA1, highB0, highA1;
    // From this ratio on every band's boost is its cap, whatever its weight: ratio^(w x scale) reaches
    // maxGain^w exactly when ratio^scale reaches maxGain. Attacks mostly start there, and recognising it
    // spares the power (whose approximation would only blur the cap).
    double ratioAtCap;
};

// One block's boost rule per band: the exponent weight and the cap after the crest-factor guard.
struct BandRule {
    double weight;
    double cap;
};

// The per-frame work. kChannels fixes the processed channel count at compile time (0: taken from `n`), so
// the common mono and stereo cases keep the crossover memories in registers.
template <uint32_t kChannels>
void runBlock(NatdynState& s, const Coefficients& k, const std::array<BandRule, kBands>& rules, float* samples,
              uint32_t frames, uint32_t stride, uint32_t processed) noexcept {
    const uint32_t n = kChannels != 0 ? kChannels : processed;
    double lowZ[8], highZ[8];
    for (uint32_t c = 0; c < n; ++c) {
        lowZ[c] = s.lowZ[c];
        highZ[c] = s.highZ[c];
    }
    double fast[kBands], slow[kBands], hold[kBands], meanSquare[kBands], gainPeak[kBands];
    for (int b = 0; b < kBands; ++b) {
        fast[b] = s.fast[b];
        slow[b] = s.slow[b];
        hold[b] = s.peakHold[b];
        meanSquare[b] = s.meanSquare[b];
        gainPeak[b] = s.bandGainPeak[b];
    }

    float* frame = samples;
    for (uint32_t f = 0; f < frames; ++f, frame += stride) {
        float band[kBands][8];
        float peak[kBands] = {0.0f, 0.0f, 0.0f};
        for (uint32_t c = 0; c < n; ++c) {
            const float x = frame[c];
            const float low = crossover(k.lowB0, k.lowA1, x, lowZ[c]);
            const float rest = x - low;
            const float mid = crossover(k.highB0, k.highA1, rest, highZ[c]);
            const float high = rest - mid;
            band[0][c] = low;
            band[1][c] = mid;
            band[2][c] = high;
            peak[0] = std::max(peak[0], std::fabs(low));
            peak[1] = std::max(peak[1], std::fabs(mid));
            peak[2] = std::max(peak[2], std::fabs(high));
        }
        // Unrolled, the three bands' memories stay in registers instead of on the stack.
#pragma GCC unroll 3
        for (int b = 0; b < kBands; ++b) {
            const double v = peak[b];
            // Each rule picks its coefficient by the sign of the step; written with max and min, which give
            // the same values, it needs no branch on noise-like material.
            const double towardFast = v - fast[b];
            fast[b] += std::max(towardFast, 0.0) * k.attack + std::min(towardFast, 0.0) * k.release;
            const double towardSlow = v - slow[b];
            slow[b] += std::max(towardSlow, 0.0) * k.punch + std::min(towardSlow, 0.0) * k.slowRelease;
            hold[b] = std::max(v, hold[b] + std::min(v - hold[b], 0.0) * k.crest);
            meanSquare[b] += (v * v - meanSquare[b]) * k.crest;

            const double reference = std::max(slow[b], 1e-9) * k.thresholdRatio;
            // fast > reference exactly when fast / reference > 1: the division is only paid for an attack.
            if (!(fast[b] > reference && fast[b] >= kQuietestAttack && rules[b].weight > 0.0)) continue;
            double gain = rules[b].cap;
            if (fast[b] < k.ratioAtCap * reference) {
                const double ratio = fast[b] / reference;
                const float exponent = static_cast<float>(rules[b].weight * k.exponentScale);
                gain = std::min(gain, static_cast<double>(fastPow(static_cast<float>(ratio), exponent)));
            }
            gainPeak[b] = gain > gainPeak[b] ? gain : gainPeak[b];
            const double extra = gain - 1.0;
            for (uint32_t c = 0; c < n; ++c) frame[c] = static_cast<float>(frame[c] + extra * band[b][c]);
        }
    }

    for (uint32_t c = 0; c < n; ++c) {
        s.lowZ[c] = lowZ[c];
        s.highZ[c] = highZ[c];
    }
    for (int b = 0; b < kBands; ++b) {
        s.fast[b] = fast[b];
        s.slow[b] = slow[b];
        s.peakHold[b] = hold[b];
        s.meanSquare[b] = meanSquare[b];
        s.bandGainPeak[b] = gainPeak[b];
    }
}

bool memoriesFinite(const NatdynState& s, uint32_t processed) noexcept {
    for (uint32_t c = 0; c < processed; ++c)
        if (!std::isfinite(s.lowZ[c]) || !std::isfinite(s.highZ[c])) return false;
    for (int b = 0; b < kBands; ++b)
        if (!std::isfinite(s.fast[b]) || !std::isfinite(s.slow[b]) || !std::isfinite(s.peakHold[b]) ||
            !std::isfinite(s.meanSquare[b]))
            return false;
    return true;
}

void clearMemories(NatdynState& s) noexcept {
    std::fill(std::begin(s.lowZ), std::end(s.lowZ), 0.0);
    std::fill(std::begin(s.highZ), std::end(s.highZ), 0.0);
    for (int b = 0; b < kBands; ++b) {
        s.fast[b] = 0.0;
        s.slow[b] = 0.0;
        s.peakHold[b] = 0.0;
        s.meanSquare[b] = 0.0;
    }
}

} // namespace

NatdynSettings copyNatdynParams(const NatdynParams& p) noexcept {
    return NatdynSettings{relaxedLoad(p.amount),    relaxedLoad(p.max_db),    relaxedLoad(p.thresh_db),
                          relaxedLoad(p.attack_ms), relaxedLoad(p.punch_ms),  relaxedLoad(p.release_ms),
                          relaxedLoad(p.guard),     relaxedLoad(p.lo_split),  relaxedLoad(p.hi_split),
                          relaxedLoad(p.lo_weight), relaxedLoad(p.mid_weight), relaxedLoad(p.hi_weight)};
}

void NatdynState::configure(const NatdynSettings& p, double rate) noexcept {
    const double e = std::max(rate, kLowestRate);
    // On the values as given: a setter has clamped them already, a caller with raw values has not.
    relaxedStore(active, uint8_t{p.amount > 1e-6 && p.max_db > 1e-6});
    relaxedStore(exponentScale, 2.0 * std::clamp(p.amount, 0.0, 1.0));
    relaxedStore(maxGain, std::pow(10.0, 0.05 * std::clamp(p.max_db, 0.0, 12.0)));
    relaxedStore(thresholdRatio, std::pow(10.0, 0.05 * std::clamp(p.thresh_db, 1.0, 12.0)));
    const double releaseMs = std::clamp(p.release_ms, 5.0, 100.0);
    relaxedStore(attack, 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.attack_ms, 0.1, 5.0) * e)));
    relaxedStore(release, 1.0 - std::exp(-1000.0 / (e * releaseMs)));
    relaxedStore(punch, 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.punch_ms, 5.0, 50.0) * e)));
    relaxedStore(slowRelease, 1.0 - std::exp(-1.0 / (releaseMs * 0.003 * e)));
    // Named the 2 ms coefficient where the stage was drawn up, but as written it averages over about 2 s,
    // which is the window a crest factor wants.
    relaxedStore(crestCoefficient, 1.0 - std::exp(-0.5 / e));
    relaxedStore(guard, std::clamp(p.guard, 0.0, 1.0));
    relaxedStore(weight[0], std::clamp(p.lo_weight, 0.0, 2.0));
    relaxedStore(weight[1], std::clamp(p.mid_weight, 0.0, 2.0));
    relaxedStore(weight[2], std::clamp(p.hi_weight, 0.0, 2.0));
    designCrossover(lowB0, lowA1, std::clamp(p.lo_split, 80.0, 400.0), e);
    designCrossover(highB0, highA1, std::clamp(p.hi_split, 1500.0, std::min(6000.0, 0.45 * e)), e);
}

void NatdynState::reset() noexcept {
    clearMemories(*this);
    for (double& peak : bandGainPeak) peak = 1.0;
}

NatdynBands NatdynState::split(float sample, uint32_t c) noexcept {
    const float low = crossover(relaxedLoad(lowB0), relaxedLoad(lowA1), sample, lowZ[c]);
    const float rest = sample - low;
    const float mid = crossover(relaxedLoad(highB0), relaxedLoad(highA1), rest, highZ[c]);
    return {low, mid, rest - mid};
}

void NatdynState::process(float* samples, uint32_t frames, uint32_t channels) noexcept {
    if (relaxedLoad(active) == 0 || channels == 0) return;
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    Coefficients k{relaxedLoad(exponentScale), relaxedLoad(thresholdRatio), relaxedLoad(attack),
                         relaxedLoad(release),       relaxedLoad(punch),          relaxedLoad(slowRelease),
                         relaxedLoad(crestCoefficient), relaxedLoad(lowB0),       relaxedLoad(lowA1),
                         relaxedLoad(highB0),        relaxedLoad(highA1),
                         std::numeric_limits<double>::infinity()};

    // Once per block: bands whose material is already spiky (a crest factor of 8 dB and more) get a
    // smaller exponent and cap, down to (1 - guard) of them from 16 dB on.
    const double guardNow = relaxedLoad(guard);
    const double gainLimit = relaxedLoad(maxGain);
    if (k.exponentScale > 0.0) k.ratioAtCap = std::pow(gainLimit, 1.0 / k.exponentScale);
    std::array<BandRule, kBands> rules;
    for (int b = 0; b < kBands; ++b) {
        double crest = 0.0;   // the crest factor in dB, divided by 8
        if (meanSquare[b] > 1e-20 && peakHold[b] > 1e-10) crest = 2.5 * std::log10(peakHold[b] / std::sqrt(meanSquare[b]));
        const double over = std::clamp(crest - 1.0, 0.0, 1.0);
        const double w = (1.0 - guardNow * over) * relaxedLoad(weight[b]);
        rules[b] = BandRule{w, std::pow(gainLimit, w)};
    }

    switch (processed) {
    case 1:
        runBlock<1>(*this, k, rules, samples, frames, channels, processed);
        break;
    case 2:
        runBlock<2>(*this, k, rules, samples, frames, channels, processed);
        break;
    default:
        runBlock<0>(*this, k, rules, samples, frames, channels, processed);
        break;
    }
    // One NaN or infinity would stay in the crossovers and envelopes for good and stop every boost: they
    // start again from rest.
    if (!memoriesFinite(*this, processed)) clearMemories(*this);
}

void startNatdyn(DspState& state, const EngineConfig& config, const StageStart& start) {
    NatdynRegion& region = state.natdyn;
    region.object.configure(copyNatdynParams(config.natdyn), start.sampleRate);
    region.object.reset();
    relaxedStore(region.enabledMirror, uint8_t{config.natdyn.enabled});
    region.resetRequest.discard();
}

void serviceNatdynRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.natdyn.resetRequest.take()) state.natdyn.object.reset();
}

void logNatdynActivation(const EngineConfig& config, const StageStart& start) {
    const NatdynParams& p = config.natdyn;
    if (!p.enabled || !start.logger.information()) return;
    poco_information(start.logger,
                     Poco::format("VantorelEngine: Natural Vantorel active, amount %.2f, max %.1f dB", p.amount, p.max_db));
}

namespace {

constexpr std::array kKeys{
    realKey<NatdynParams>("amount", &NatdynParams::amount, 0.0, 1.0),
    realKey<NatdynParams>("max_db", &NatdynParams::max_db, 0.0, 12.0),
    realKey<NatdynParams>("thresh_db", &NatdynParams::thresh_db, 1.0, 12.0),
    realKey<NatdynParams>("attack_ms", &NatdynParams::attack_ms, 0.1, 5.0),
    realKey<NatdynParams>("punch_ms", &NatdynParams::punch_ms, 5.0, 50.0),
    realKey<NatdynParams>("release_ms", &NatdynParams::release_ms, 5.0, 100.0),
    realKey<NatdynParams>("guard", &NatdynParams::guard, 0.0, 1.0),
    realKey<NatdynParams>("lo_split", &NatdynParams::lo_split, 80.0, 400.0),
    realKey<NatdynParams>("hi_split", &NatdynParams::hi_split, 1500.0, 6000.0),
    realKey<NatdynParams>("lo_weight", &NatdynParams::lo_weight, 0.0, 2.0),
    realKey<NatdynParams>("mid_weight", &NatdynParams::mid_weight, 0.0, 2.0),
    realKey<NatdynParams>("hi_weight", &NatdynParams::hi_weight, 0.0, 2.0),
};

// Configure hook, whether audio runs or not: the processing object is configured from the record and
// the rate at once; memories stay.
void natdynParamChanged(const StageSetter& setter, int) {
    setter.state.natdyn.object.configure(copyNatdynParams(setter.config.natdyn), setter.sampleRate);
}

} // namespace

std::span<const ParamKey<NatdynParams>> natdynParamKeys() noexcept { return kKeys; }

void applyNatdynParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<NatdynParams>* entry = findParamKey(natdynParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.natdyn, *entry, value, setter.sampleRate);
    natdynParamChanged(setter, entry->effect);
}

void natdynSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.natdyn.resetRequest.post();
}

} // namespace vantorel
