#pragma once

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"

#include <cmath>

namespace vantorel {

// The gain computer shared by the downward compressors (de-esser, multiband, mid/side, glue).
//
// Ratios reach it in two forms: the user ratio r (designers clamp it to at least 1.0001) and the slope
// (r - 1) / r that the designers store, from which compressorGain recovers r as 1 / (1 - slope).
// prog (0 .. 1) is the program-dependent ratio amount; 0 keeps the fixed ratio.

// Gain reduction in dB (0 or positive) for a level overDb dB above the threshold. Hard knee.
//
// With prog > 0 (and a ratio above 1.01) the effective ratio is not fixed: it rises geometrically from
// lo = r / (1 + 2 prog) at the threshold to hi = r x (1 + 2 prog), capped at 20:1, at 12 dB of overshoot
// and stays at hi above. The output level above the threshold is the integral of 1 / ratio over the
// overshoot, so the curve is smooth: gentler than the fixed ratio just above the threshold, firmer well
// above it. Exact library exp/log here; the multiband and mid/side stages, which run it for many bands
// per sample, use the law designed ahead (CompressorLaw, below) instead. An overshoot that is not
// positive (NaN included) gives 0.
double compressorGainReductionDb(double overDb, double ratio, double prog) noexcept;

// Linear gain (at most 1) for a detector level above the threshold (both linear). Callers call it only
// when level > threshold and use gain 1 otherwise.
inline double compressorGain(double level, double threshold, double slope, double prog) noexcept {
    if (prog > 0.0) {
        const double ratio = 1.0 / (1.0 - slope);
        const double overDb = 20.0 * std::log10(level / threshold);
        const double reductionDb = compressorGainReductionDb(overDb, ratio, prog);
        return static_cast<double>(fastExp2(static_cast<float>(-reductionDb) * kDbToLog2));
    }
    // The classic hard-knee law (threshold / level)^slope, in the fast float power.
    return static_cast<double>(fastPow(static_cast<float>(threshold / level), static_cast<float>(slope)));
}

// --- The gain computer designed ahead -------------------------------------------------------------------
// What compressorGain works out from the slope and prog on every call (the ratio, lo, hi and the
// logarithm of their quotient) depends only on the design, so the stages compute it when they design a
// band and keep it here. Per compressed sample that leaves one logarithm and, below 12 dB of overshoot
// with the program-dependent law, one exponential; the results are those of compressorGain.
//
// Legend: kind selects the law; slope and slopeF are (r - 1) / r for the classic power law (fastPow takes
// floats); ratio is r for the fixed law in dB. The rising law keeps riseExponent = ln(lo / hi) / 12 (per
// dB of overshoot), riseScale = h = 12 / (lo ln(lo / hi)), spanEnd = lo / hi (the exponential's value at
// 12 dB over, where the ratio stops rising) and inverseHi = 1 / hi.
struct CompressorLaw {
    enum Kind : int32_t { Power = 0, FixedDb = 1, Rising = 2 };
    int32_t kind = Power;
    float slopeF = 0.0f;
    double ratio = 1.0;
    double riseExponent = 0.0;
    double riseScale = 0.0;
    double spanEnd = 1.0;
    double inverseHi = 1.0;
};

// The law for a designed slope (r - 1) / r and a prog amount, as compressorGain would apply it.
CompressorLaw designCompressorLaw(double slope, double prog) noexcept;

// Stores a designed law field by field for the audio thread, which reads it with loadCompressorLaw: a
// block that runs beside a design may mix the old and the new fields, every one of which is finite.
void storeCompressorLaw(CompressorLaw& target, const CompressorLaw& law) noexcept;
CompressorLaw loadCompressorLaw(const CompressorLaw& source) noexcept;

// compressorGain with the law designed ahead: the linear gain (at most 1) for a level above the
// threshold; callers call it only when level > threshold.
inline double compressorGain(double level, double threshold, const CompressorLaw& law) noexcept {
    if (law.kind == CompressorLaw::Power)
        return static_cast<double>(fastPow(static_cast<float>(threshold / level), law.slopeF));
    // 20 log10(q) as 20 / ln 10 x ln(q): the natural logarithm is the cheaper of the two.
    constexpr double kLnToDb = 8.685889638065035;
    const double overDb = kLnToDb * std::log(level / threshold);
    double reductionDb = 0.0;
    if (overDb > 0.0) {
        if (law.kind == CompressorLaw::Rising) {
            constexpr double kRiseSpanDb = 12.0;
            const double y = overDb <= kRiseSpanDb
                                 ? law.riseScale * (std::exp(overDb * law.riseExponent) - 1.0)
                                 : law.riseScale * (law.spanEnd - 1.0) + (overDb - kRiseSpanDb) * law.inverseHi;
            reductionDb = overDb - y;
        } else {
            reductionDb = overDb - overDb / law.ratio;
        }
    }
    return static_cast<double>(fastExp2(static_cast<float>(-reductionDb) * kDbToLog2));
}

// --- Meter readings -------------------------------------------------------------------------------------
// The compressors keep two kinds of take-and-reset meters: the smallest gain and the largest detector
// level since the meters tick last took them. Each reading takes the meter with one exchange, putting
// back the neutral value (gain 1, level 0), and reports it only while the stage's flag is on.

// Gain reduction as a positive dB value; 0 while off or for less than 0.999 of gain.
inline double takeCompressorGainReductionDb(float& gainMeter, bool on) noexcept {
    const float gain = atomicTake(gainMeter, 1.0f);
    return on && gain < 0.999f ? -linearToDb(gain) : 0.0;
}

// Detector level in dBFS; -100 while off or for a level at or below 1e-9.
inline double takeCompressorLevelDb(float& levelMeter, bool on) noexcept {
    const float level = atomicTake(levelMeter, 0.0f);
    return on && level > 1e-9f ? linearToDb(level) : -100.0;
}

} // namespace vantorel
