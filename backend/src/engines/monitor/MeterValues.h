#pragma once

namespace vantorel {

// How the meters tick turns the meters of the state block into the numbers it sends. Take-and-reset
// meters are exchanged with their neutral value whether or not their stage is on, so that a meter never
// carries an extreme over from a time when its stage was off or nobody watched; "on" only decides
// whether the taken value is reported or the stage's off value is.

// Returned for "no level" by every dB reading below.
inline constexpr double kNoLevelDb = -100.0;

// The largest level since the last tick in dBFS: the meter is exchanged with 0; -100 while off or for a
// level not above 1e-9.
double takePeakDb(float& meter, bool on) noexcept;

// The smallest gain since the last tick as a positive reduction in dB: the meter is exchanged with 1;
// 0 while off or for a gain of 0.999 or more.
double takeGainReductionDb(float& meter, bool on) noexcept;

// The size of a signed sample value in dBFS: -100 when not above 1e-9.
double magnitudeDb(double value) noexcept;

// The ratio of two energy sums accumulated since the last tick, in dB, at least -100: both sums are
// exchanged with 0; -100 while off or when either sum is not above 1e-18.
double takeEnergyRatioDb(double& numerator, double& denominator, bool on) noexcept;

// A spectrum value at 0.1 dB resolution: the nearest tenth, halves away from zero.
double toTenthDb(double value) noexcept;

// A readout as the tick sends it: `fallback` when the value is not finite, which JSON cannot carry.
double finiteOr(double value, double fallback) noexcept;

} // namespace vantorel
