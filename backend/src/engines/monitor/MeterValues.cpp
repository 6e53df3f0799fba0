/*
 * Turns the meter values taken from the state block into the dB readings of the meters tick. Each
 * take function reads and resets its meter in one atomicTake exchange first. Only then does it
 * choose between the reading and the off value, so a reading is always consumed even when it is
 * not reported.
 */
#include "engines/monitor/MeterValues.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

double takePeakDb(float& meter, bool on) noexcept {
    const float level = atomicTake(meter, 0.0f);
    return on && level > 1e-9f ? linearToDb(level) : kNoLevelDb;
}

double takeGainReductionDb(float& meter, bool on) noexcept {
    const float gain = atomicTake(meter, 1.0f);
    return on && gain < 0.999f ? -linearToDb(gain) : 0.0;
}

double magnitudeDb(double value) noexcept {
    const double size = std::fabs(value);
    return size > 1e-9 ? linearToDb(size) : kNoLevelDb;
}

double takeEnergyRatioDb(double& numerator, double& denominator, bool on) noexcept {
    const double a = atomicTake(numerator, 0.0);
    const double b = atomicTake(denominator, 0.0);
    // Written as !(a > 1e-18) so that a NaN sum also fails the test and gives kNoLevelDb.
    if (!on || !(a > 1e-18) || !(b > 1e-18)) return kNoLevelDb;
    // Example: added 1e-4 over source 1 gives 10·log10(1e-4) = -40 dB; a ratio of 1e-12 would give
    // -120, which the max raises to -100.
    return finiteOr(std::max(kNoLevelDb, 10.0 * std::log10(a / b)), kNoLevelDb);
}

double toTenthDb(double value) noexcept { return std::round(value * 10.0) / 10.0; }

double finiteOr(double value, double fallback) noexcept { return std::isfinite(value) ? value : fallback; }

} // namespace vantorel
