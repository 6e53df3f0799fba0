#include "engines/stages/Truebass.h"

#include "engines/dsp/Runaway.h"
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

#include <emmintrin.h>

namespace vantorel {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Below this an amplitude counts as silent: no tone is added and the phases stand still, so a stage that
// found nothing to synthesise leaves its input bit for bit as it was.
constexpr double kSilentAmplitude = 1e-7;
// 1 / (2Q) of the two pole pairs of a fourth-order Butterworth (Q 0.541 and 1.307).
constexpr double kButterworthK[2] = {0.9238728750923872, 0.3826725853359865};

// sin(phase) for a phase in [0, 2pi): folded onto [-pi/2, pi/2], where the Taylor series to the 13th power
// is within 7e-10 of the sine, far below the single precision the tone is added in. A library sine per
// sample and tone would cost the stage about a third of its time.
inline double toneSine(double phase) noexcept {
    double x = std::numbers::pi - phase;   // sin(phase) = sin(pi - phase), now within (-pi, pi]
    if (x > 0.5 * std::numbers::pi) x = std::numbers::pi - x;
    if (x < -0.5 * std::numbers::pi) x = -std::numbers::pi - x;
    const double x2 = x * x;
    return x * (1.0 + x2 * (-1.0 / 6.0 + x2 * (1.0 / 120.0 + x2 * (-1.0 / 5040.0 + x2 * (1.0 / 362880.0 +
           x2 * (-1.0 / 39916800.0 + x2 * (1.0 / 6227020800.0)))))));
}

// The sum of x[k] x[k + lag] over the analysis: in four interleaved partial sums (two SSE2 vectors), so
// that the additions do not wait on each other; rounding aside, the same sum.
inline double lagProduct(const double* x, uint32_t lag) noexcept {
    const uint32_t n = TruebassState::kAnalysisLength - lag;
    __m128d even = _mm_setzero_pd();
    __m128d odd = _mm_setzero_pd();
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        even = _mm_add_pd(even, _mm_mul_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(x + k + lag)));
        odd = _mm_add_pd(odd, _mm_mul_pd(_mm_loadu_pd(x + k + 2), _mm_loadu_pd(x + k + lag + 2)));
    }
    const __m128d both = _mm_add_pd(even, odd);
    double sum = _mm_cvtsd_f64(both) + _mm_cvtsd_f64(_mm_unpackhi_pd(both, both));
    for (; k < n; ++k) sum += x[k] * x[k + lag];
    return sum;
}

} // namespace

TruebassSettings copyTruebassParams(const TruebassParams& p) noexcept {
    return {relaxedLoad(p.lo_hz), relaxedLoad(p.hi_hz), relaxedLoad(p.amount_db), relaxedLoad(p.sub_db),
            relaxedLoad(p.ceiling_db)};
}

void TruebassState::configure(const TruebassSettings& settings, double x) noexcept {
    TruebassTuning& t = tuning_;
    const double rate = std::max(x, 8000.0);   // NaN gives 8000 too
    const auto factor = static_cast<uint32_t>(std::max(std::lround(rate / 3000.0), 1L));
    relaxedStore(t.rate, rate);
    relaxedStore(t.factor, factor);
    relaxedStore(t.decimatedRate, rate / factor);

    const double lo = clampParam(settings.lo_hz, 25.0, 60.0);
    double hi = clampParam(settings.hi_hz, 60.0, 160.0);
    // The period search needs room above the lowest note: for lo above 50 Hz this lifts hi.
    if (hi < 1.2 * lo) hi = 1.2 * lo;
    relaxedStore(t.lo, lo);
    relaxedStore(t.hi, hi);

    relaxedStore(t.amount, std::pow(10.0, 0.05 * clampParam(settings.amount_db, -24.0, 6.0)));
    relaxedStore(t.sub, settings.sub_db > -59.9 ? std::pow(10.0, 0.05 * std::min(settings.sub_db, 0.0)) : 0.0);
    relaxedStore(t.ceiling, std::pow(10.0, 0.05 * clampParam(settings.ceiling_db, -20.0, 0.0)));

    relaxedStore(t.rise, 1.0 - std::exp(-50.0 / rate));
    relaxedStore(t.fall, 1.0 - std::exp(-6.666666666666667 / rate));
    relaxedStore(t.glide, 1.0 - std::exp(-33.333333333333336 / rate));

    const double w0 = kTwoPi * 500.0 / rate;
    const double cosw = std::cos(w0);
    const double sinw = std::sin(w0);
    for (int i = 0; i < 2; ++i) {
        const double a0 = 1.0 + kButterworthK[i] * sinw;
        Biquad::Coefficients& k = t.lowpass[i];
        relaxedStore(k.b0, (1.0 - cosw) / 2.0 / a0);
        relaxedStore(k.b1, (1.0 - cosw) / a0);
        relaxedStore(k.b2, (1.0 - cosw) / 2.0 / a0);
        relaxedStore(k.a1, -2.0 * cosw / a0);
        relaxedStore(k.a2, (1.0 - kButterworthK[i] * sinw) / a0);
    }

    double sum = 0.0;
    for (uint32_t i = 0; i < kFrameLength; ++i) {
        const double w = 0.5 - 0.5 * std::cos(i * 0.012295861657885687);
        relaxedStore(t.window[i], w);
        sum += w;
    }
    relaxedStore(t.windowSum, sum);
}

void TruebassState::reset() noexcept {
    for (int i = 0; i < 2; ++i) lowpassZ1_[i] = lowpassZ2_[i] = 0.0;
    ring_.fill(0.0f);
    writePosition_ = decimationCounter_ = analysisCounter_ = 0;
    targetFrequency_ = currentFrequency_ = 0.0;
    confidence = 0.0;
    fundamentalTarget_ = subTarget_ = lastEstimate_ = 0.0;
    addedLevel = subAmplitude_ = 0.0;
    fundamentalPhase_ = subPhase_ = 0.0;
    for (double& m : magnitudes_) m = 0.0;
    reportedFrequency = 0.0;
    failedAnalyses_ = 0;
}

double TruebassState::goertzel(const float* y, double f) const noexcept {
    double magnitude = 0.0;
    goertzels(y, &f, &magnitude, 1);
    return magnitude;
}

void TruebassState::goertzels(const float* y, const double* frequencies, double* magnitudes,
                              uint32_t count) const noexcept {
    // Up to three resonators over one pass of the frame: each runs exactly as it would alone, but their
    // dependency chains overlap.
    constexpr uint32_t kMost = 3;
    double cosw[kMost] = {}, sinw[kMost] = {}, coefficient[kMost] = {};
    double s1[kMost] = {};   // s[i - 1]
    double s2[kMost] = {};   // s[i - 2]
    const double d = relaxedLoad(tuning_.decimatedRate);
    for (uint32_t r = 0; r < count; ++r) {
        const double w = kTwoPi * frequencies[r] / d;
        cosw[r] = std::cos(w);
        sinw[r] = std::sin(w);
        coefficient[r] = 2.0 * cosw[r];
    }
    for (uint32_t i = 0; i < kFrameLength; ++i) {
        const double weighted = y[i] * relaxedLoad(tuning_.window[i]);
        for (uint32_t r = 0; r < kMost; ++r) {   // all three lanes run; unused ones cost nothing that matters
            const double next = weighted + coefficient[r] * s1[r] - s2[r];
            s2[r] = s1[r];
            s1[r] = next;
        }
    }
    const double windowSum = relaxedLoad(tuning_.windowSum);
    for (uint32_t r = 0; r < count; ++r) {
        const double re = s1[r] - s2[r] * cosw[r];
        const double im = s2[r] * sinw[r];
        magnitudes[r] = 2.0 * std::sqrt(re * re + im * im) / windowSum;
    }
}

void TruebassState::fail() noexcept {
    if (failedAnalyses_ < std::numeric_limits<uint32_t>::max()) ++failedAnalyses_;
    confidence = 0.0;
    fundamentalTarget_ = subTarget_ = 0.0;
    lastEstimate_ = 0.0;
    // About a second without a pitch: the readout stops showing the last note.
    if (failedAnalyses_ > kFailuresBeforeClear) reportedFrequency = 0.0;
}

void TruebassState::analyse() noexcept {
    const double d = relaxedLoad(tuning_.decimatedRate);
    const double lo = relaxedLoad(tuning_.lo);
    const double hi = relaxedLoad(tuning_.hi);

    double x[kAnalysisLength];
    double e[kAnalysisLength + 1];   // cumulative energies
    e[0] = 0.0;
    for (uint32_t k = 0; k < kAnalysisLength; ++k) {
        x[k] = ring_[(writePosition_ - kAnalysisLength + k) & (kRingLength - 1)];
        e[k + 1] = e[k] + x[k] * x[k];
    }
    if (10.0 * std::log10(e[kAnalysisLength] / kAnalysisLength + 1e-20) < -60.0) return fail();

    const auto minLag = static_cast<uint32_t>(std::max(std::floor(d / (3.0 * hi)), 2.0));
    const auto maxLag = static_cast<uint32_t>(std::min(std::ceil(d / lo), static_cast<double>(kLongestLag)));
    if (maxLag <= minLag + 2) return fail();

    // Normalised autocorrelation: 1 for a perfectly periodic signal at that lag.
    double n[kLongestLag + 1];
    for (uint32_t j = minLag; j <= maxLag; ++j) {
        const double r = lagProduct(x, j);
        const double energy = e[kAnalysisLength] - e[j] + e[kAnalysisLength - j];
        n[j] = energy > 1e-20 ? 2.0 * r / energy : 0.0;
    }

    double highest = -std::numeric_limits<double>::infinity();
    for (uint32_t k = minLag + 1; k < maxLag; ++k)
        if (n[k] > n[k - 1] && n[k] >= n[k + 1]) highest = std::max(highest, n[k]);
    if (!(highest >= 0.6)) return fail();
    // The first strong peak rather than the highest one: a period's multiples peak almost as high.
    uint32_t chosen = 0;
    for (uint32_t k = minLag + 1; k < maxLag; ++k) {
        if (n[k] > n[k - 1] && n[k] >= n[k + 1] && n[k] >= 0.9 * highest) {
            chosen = k;
            break;
        }
    }
    if (chosen == 0) return fail();

    const double u = n[chosen - 1];
    const double t = n[chosen];
    const double v = n[chosen + 1];
    const double w = u - 2.0 * t + v;
    const double lag = std::fabs(w) <= 1e-12 ? chosen : chosen + (u - v) * 0.5 / w;
    const double estimate = d / lag;
    if (!(estimate >= 0.98 * lo && estimate <= 1.02 * hi)) return fail();

    // A new pitch must be confirmed by the next analysis before anything is synthesised.
    if (lastEstimate_ == 0.0 || std::fabs(d / (lag * lastEstimate_) - 1.0) >= 0.03) {
        lastEstimate_ = estimate;
        confidence = t;
        fundamentalTarget_ = subTarget_ = 0.0;
        return;
    }
    lastEstimate_ = estimate;

    float frame[kFrameLength];
    for (uint32_t i = 0; i < kFrameLength; ++i)
        frame[i] = ring_[(writePosition_ + kFrameLength + i) & (kRingLength - 1)];
    // The third harmonic only while it stays well below the decimated Nyquist frequency.
    const double frequencies[3] = {estimate, 2.0 * estimate, 3.0 * estimate};
    double magnitudes[3] = {0.0, 0.0, 0.0};
    goertzels(frame, frequencies, magnitudes, 3.0 * estimate < 0.45 * d ? 3 : 2);
    const double a1 = magnitudes[0];
    const double a2 = magnitudes[1];
    const double a3 = magnitudes[2];
    magnitudes_[0] = a1;
    magnitudes_[1] = a2;
    magnitudes_[2] = a3;

    confidence = t;
    reportedFrequency = estimate;
    failedAnalyses_ = 0;
    if (a3 < 0.25 * a2) {
        // Not a harmonic-rich bass: nothing to restore.
        fundamentalTarget_ = subTarget_ = 0.0;
        return;
    }
    const double h = std::max(0.8 * a3, a2);
    const double ceiling = relaxedLoad(tuning_.ceiling);
    fundamentalTarget_ = std::clamp(relaxedLoad(tuning_.amount) * h - a1, 0.0, std::min(4.0 * h, ceiling));
    targetFrequency_ = estimate;
    if (!(currentFrequency_ > 0.0)) currentFrequency_ = estimate;
    const double sub = relaxedLoad(tuning_.sub);
    subTarget_ = sub > 0.0 && lo <= 0.5 * estimate ? std::min((fundamentalTarget_ + a1) * sub, ceiling) : 0.0;
}

bool TruebassState::memoriesRanAway() const noexcept {
    const double values[] = {lowpassZ1_[0],      lowpassZ1_[1],         lowpassZ2_[0],   lowpassZ2_[1],
                             targetFrequency_,   currentFrequency_,     fundamentalTarget_, subTarget_,
                             lastEstimate_,      addedLevel, subAmplitude_,   fundamentalPhase_,
                             subPhase_,          magnitudes_[0],        magnitudes_[1],  magnitudes_[2],
                             reportedFrequency,  confidence};
    // Frequencies, phases, confidence and amplitudes alike: none of them is anywhere near the bound while
    // it is sound (the amplitudes follow the analysis low-pass, which takes the samples themselves).
    return anyRunaway(values, std::size(values), kLargestSignalMemory);
}

void TruebassState::process(float* samples, uint32_t frames, uint32_t channels) noexcept {
    if (channels == 0) return;
    const uint32_t m = std::min(channels, kMaxStageChannels);
    if (m == 2)
        run<2>(samples, frames, channels);
    else if (m == 1)
        run<1>(samples, frames, channels);
    else
        run<0>(samples, frames, channels);
    // One NaN or infinity would stay in the filters and the tone for good, and a low-pass far beyond full
    // scale would fill the analysis ring with it: start again from rest.
    if (memoriesRanAway()) reset();
}

// The block with Kept channels when that is known at compile time (1 or 2: the per-channel loops then
// disappear), 0 for any other count.
template <uint32_t Kept>
void TruebassState::run(float* samples, uint32_t frames, uint32_t channels) noexcept {
    const uint32_t m = Kept != 0 ? Kept : std::min(channels, kMaxStageChannels);
    const double rate = relaxedLoad(tuning_.rate);
    const uint32_t factor = relaxedLoad(tuning_.factor);
    const double rise = relaxedLoad(tuning_.rise);
    const double fall = relaxedLoad(tuning_.fall);
    const double glide = relaxedLoad(tuning_.glide);
    Biquad::Coefficients k[2];
    for (int i = 0; i < 2; ++i) {
        const Biquad::Coefficients& c = tuning_.lowpass[i];
        k[i] = {relaxedLoad(c.b0), relaxedLoad(c.b1), relaxedLoad(c.b2), relaxedLoad(c.a1), relaxedLoad(c.a2)};
    }
    const double reciprocal = 1.0 / m;
    const bool exactReciprocal = (m & (m - 1)) == 0;
    const double fundamentalStep = kTwoPi / rate;
    const double subStep = std::numbers::pi / rate;

    double z1a = lowpassZ1_[0], z2a = lowpassZ2_[0], z1b = lowpassZ1_[1], z2b = lowpassZ2_[1];
    double fundamental = addedLevel, sub = subAmplitude_;
    double fundamentalPhase = fundamentalPhase_, subPhase = subPhase_;
    double current = currentFrequency_;
    double target = targetFrequency_;
    double fundamentalTarget = fundamentalTarget_, subTarget = subTarget_;
    uint32_t decimation = decimationCounter_;

    float* x = samples;
    for (uint32_t f = 0; f < frames; ++f, x += channels) {
        double sum = 0.0;
        for (uint32_t c = 0; c < m; ++c) sum += x[c];
        // For 1, 2, 4 and 8 channels the reciprocal is exact and the product equals the quotient.
        const double mono = exactReciprocal ? sum * reciprocal : sum / m;
        const double low = Biquad::run(k[1], Biquad::run(k[0], mono, z1a, z2a), z1b, z2b);

        if (++decimation >= factor) {
            decimation = 0;
            ring_[writePosition_] = static_cast<float>(low);
            writePosition_ = (writePosition_ + 1) & (kRingLength - 1);
            if (++analysisCounter_ >= kAnalysisInterval) {
                analysisCounter_ = 0;
                currentFrequency_ = current;
                analyse();
                current = currentFrequency_;
                target = targetFrequency_;
                fundamentalTarget = fundamentalTarget_;
                subTarget = subTarget_;
            }
        }

        fundamental += (fundamentalTarget - fundamental) * (fundamental < fundamentalTarget ? rise : fall);
        sub += (subTarget - sub) * (sub < subTarget ? rise : fall);
        if (target > 0.0) current += (target - current) * glide;
        if (fundamental < kSilentAmplitude && sub < kSilentAmplitude) continue;

        fundamentalPhase += current * fundamentalStep;
        if (fundamentalPhase >= kTwoPi) fundamentalPhase -= kTwoPi;
        subPhase += current * subStep;
        if (subPhase >= kTwoPi) subPhase -= kTwoPi;
        // Without a sub-octave its term is exactly 0: skip the sine.
        const double subTone = sub != 0.0 ? sub * toneSine(subPhase) : 0.0;
        const auto tone = static_cast<float>(subTone + fundamental * toneSine(fundamentalPhase));
        for (uint32_t c = 0; c < m; ++c) x[c] += tone;
    }

    lowpassZ1_[0] = z1a;
    lowpassZ2_[0] = z2a;
    lowpassZ1_[1] = z1b;
    lowpassZ2_[1] = z2b;
    addedLevel = fundamental;
    subAmplitude_ = sub;
    fundamentalPhase_ = fundamentalPhase;
    subPhase_ = subPhase;
    currentFrequency_ = current;
    decimationCounter_ = decimation;
}

void startTruebass(DspState& state, const EngineConfig& config, const StageStart& start) {
    TruebassRegion& region = state.truebass;
    region.object.configure(copyTruebassParams(config.truebass), start.sampleRate);
    region.object.reset();
    region.enabledMirror = config.truebass.enabled ? 1 : 0;
    region.resetRequest.discard();
}

void serviceTruebassRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.truebass.resetRequest.takeOnResume(state.stageRun[kFadeTruebass])) state.truebass.object.reset();
}

void logTruebassActivation(const EngineConfig& config, const StageStart& start) {
    const TruebassParams& p = config.truebass;
    Poco::Logger& log = start.logger;
    if (!p.enabled || !log.information()) return;
    poco_information(log, Poco::format("VantorelEngine: True Bass active, %.0f..%.0f Hz, %.1f dB", p.lo_hz, p.hi_hz,
                                       p.amount_db));
}

namespace {

constexpr std::array kKeys{
    realKey<TruebassParams>("lo_hz", &TruebassParams::lo_hz, 25.0, 60.0),
    realKey<TruebassParams>("hi_hz", &TruebassParams::hi_hz, 60.0, 160.0),
    realKey<TruebassParams>("amount_db", &TruebassParams::amount_db, -24.0, 6.0),
    realKey<TruebassParams>("sub_db", &TruebassParams::sub_db, -60.0, 0.0),
    realKey<TruebassParams>("ceiling_db", &TruebassParams::ceiling_db, -20.0, 0.0),
};

// Configure hook, whether audio runs or not: the tracker is configured from the five stored values and
// the rate; its state is kept.
void truebassParamChanged(const StageSetter& setter, int) {
    setter.state.truebass.object.configure(copyTruebassParams(setter.config.truebass), setter.sampleRate);
}

} // namespace

std::span<const ParamKey<TruebassParams>> truebassParamKeys() noexcept { return kKeys; }

void applyTruebassParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<TruebassParams>* entry = findParamKey(truebassParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.truebass, *entry, value, setter.sampleRate);
    truebassParamChanged(setter, entry->effect);
}

void truebassSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.truebass.resetRequest.post();
}

} // namespace vantorel
