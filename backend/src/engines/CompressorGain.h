#pragma once

#include "engines/AtomicAccess.h"
#include "engines/DspBlocks.h"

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
// above it. Exact library exp/log here: this runs once per sample at most, and only with prog on.
// An overshoot that is not positive (NaN included) gives 0.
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
