#pragma once

#include "engines/dsp/Biquad.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vantorel {

// Numeric tools every stage shares: the three section designers, identity and clearing, the fast
// float conversions used by per-sample gain computers, the time-constant rule and the crossover
// split spacing rule.

// --- Section designers -----------------------------------------------------------------------------
// Each designer limits fc to 10 Hz .. 0.49 x rate and raises q to at least 0.001, then writes only the
// five coefficients: a running filter keeps its memories across a redesign, so a parameter change
// does not click. Coefficients are stored whole because the audio thread may be running the section.

void setBiquadIdentity(Biquad& biquad) noexcept;
void clearBiquadState(Biquad& biquad) noexcept;

// First-order bilinear low-pass (-3 dB at fc) in biquad form.
void designOnePoleLowpass(Biquad& biquad, double rate, double fc) noexcept;
// Second-order high-pass, audio-EQ-cookbook.
void designHighpass(Biquad& biquad, double rate, double fc, double q) noexcept;
// Second-order band-pass with 0 dB at the centre, audio-EQ-cookbook.
void designBandpass(Biquad& biquad, double rate, double fc, double q) noexcept;

// --- Fast conversions ----------------------------------------------------------------------------------
// Table-free float approximations for per-sample gain computers: no library calls and no branches
// beyond the range checks.

// log2 of values at or below 1e-12 (and of NaN): what fastPow and fastLog2 use for them.
inline constexpr float kFastLog2Floor = -39.863136f;
// 1/20 x log2(10): dB to a power of two. Stages that inline the dB conversion use this same constant.
inline constexpr float kDbToLog2 = 0.1660964f;
// 20 x log10(2): a power of two to dB.
inline constexpr float kLog2ToDb = 6.0206f;
// linearToDb never reads lower than this.
inline constexpr double kLinearToDbFloor = -180.0;

// 2^x. Below -126 (NaN included) gives 0, from 126 on gives 2^126. The fraction around the nearest
// integer (|f| <= 0.5) goes through a fourth-order polynomial; the integer part is put straight into
// the exponent field, so whole powers of two come out exact.
inline float fastExp2(float x) noexcept {
    if (!(x > -126.0f)) return 0.0f;
    if (x >= 126.0f) return 0x1p126f;
    const float t = x + 0.5f;
    std::int32_t n = static_cast<std::int32_t>(t);  // truncates toward zero ...
    n -= static_cast<std::int32_t>(t < static_cast<float>(n));  // ... so step down for negative t: floor
    const float f = x - static_cast<float>(n);
    const float p = 1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.0555041f + f * 0.00961812f)));
    return p * std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

// log2(a): the unbiased exponent plus a polynomial in c = mantissa - 1 (0 <= c < 1). The polynomial is
// a minimax fit that passes through 0 at c = 0 and 1 at c = 1, so powers of two are exact and the
// result is continuous from one octave to the next (error below 1.2e-4, about 0.001 dB). Values at
// or below 1e-12, NaN included, give kFastLog2Floor.
inline float fastLog2(float a) noexcept {
    if (!(a > 1e-12f)) return kFastLog2Floor;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
    const float e = static_cast<float>(static_cast<std::int32_t>((bits >> 23) & 0xFFu) - 127);
    const float c = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u) - 1.0f;
    return e + c * (1.4387257f + c * (-0.6777840f + c * (0.32118898f - 0.08213072f * c)));
}

// a^b for a > 0; 0 when a is not above 0 (NaN included). Bases at or below 1e-12 use kFastLog2Floor
// as their log2.
inline float fastPow(float a, float b) noexcept {
    if (!(a > 0.0f)) return 0.0f;
    return fastExp2(fastLog2(a) * b);
}

// c ? a : b, formed with masks instead of a branch. Both values are always computed, so a loop choosing
// between them stays one block of straight code and becomes vector code; as a branch, the compiler keeps
// a division (which might trap) to its own side, or copies the loop body for a constant side, and the
// loop stays one sample at a time.
inline float pickFloat(bool c, float a, float b) noexcept {
    const std::uint32_t mask = c ? 0xFFFFFFFFu : 0u;
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) | (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// tanh in single precision, written without branches so that a loop over a block of samples becomes
// vector code. Below |x| = 0.3 the odd series up to x^11; above, 1 - 2 / (1 + e^(2|x|)) with e^(2|x|)
// as a power of two times a sixth-order series of 2^g (|g| <= 0.5); from |x| = 9 on, 1. Relative error
// below 1e-6, exactly odd, never above 1 in magnitude. NaN gives 1 with the NaN's sign.
inline float tanhVectorisable(float x) noexcept {
    const float magnitude = std::fabs(x);
    const float a = pickFloat(magnitude < 9.0f, magnitude, 9.0f);   // NaN gives 9
    const float a2 = a * a;
    const float series =
        a * (1.0f + a2 * (-0.33333333f + a2 * (0.13333333f + a2 * (-0.053968254f + a2 * (0.021869488f + a2 * -0.0088632355f)))));
    const float y = a * 2.8853901f;                    // 2a log2(e), 0 .. 26
    const float whole = static_cast<float>(static_cast<std::int32_t>(y + 0.5f));
    const float g = (y - whole) * 0.69314718f;         // the fraction around the nearest integer, in e-units
    const float fraction =
        1.0f + g * (1.0f + g * (0.5f + g * (0.16666667f + g * (0.041666668f + g * (0.0083333338f + g * 0.0013888889f)))));
    const float power = std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::int32_t>(whole) + 127) << 23);
    const float wide = 1.0f - 2.0f / (1.0f + fraction * power);
    return std::copysign(pickFloat(a < 0.3f, series, wide), x);
}

// 10^(dB/20). NaN and anything below about -758 dB give 0.
// NaN or infinity: the exponent bits all ones. Written on the bits so that the loops below become
// branch-free vector code even where the compiler may not assume IEEE comparisons.
inline bool isNonFinite(float x) noexcept { return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0x7F800000u; }

// The number of samples of a buffer that are NaN or infinite.
inline uint32_t countNonFinite(const float* x, std::size_t samples) noexcept {
    uint32_t count = 0;
    for (std::size_t i = 0; i < samples; ++i) count += isNonFinite(x[i]) ? 1u : 0u;
    return count;
}

// Copies `from` into `to` with every NaN or infinity replaced by 0; the two may be the same buffer.
inline void copyFinite(float* to, const float* from, std::size_t samples) noexcept {
    for (std::size_t i = 0; i < samples; ++i) to[i] = isNonFinite(from[i]) ? 0.0f : from[i];
}

inline double dbToLinear(double db) noexcept {
    return static_cast<double>(fastExp2(static_cast<float>(db) * kDbToLog2));
}

// 20 log10(x), never below -180 dB; inputs at or below 1e-9 and NaN read -180.
inline double linearToDb(double x) noexcept {
    const float xf = static_cast<float>(x);
    if (!(xf > 1e-9f)) return kLinearToDbFloor;
    const double db = static_cast<double>(kLog2ToDb * fastLog2(xf));
    return db > kLinearToDbFloor ? db : kLinearToDbFloor;
}

// --- Time constants ---------------------------------------------------------------------------------
// A time of ms milliseconds as a per-sample one-pole coefficient: exp(-1000 / (rate x ms)); 0 (follow
// the input at once) when ms is not positive. Envelopes and smoothers then run
// new = x + c x (old - x), taking the attack coefficient while a level rises or a gain falls.
double timeCoefficient(double ms, double rate) noexcept;

// --- Crossover splits ---------------------------------------------------------------------------------
// Sets split `index` (0..7) of eight ascending split frequencies to hz (at least 20 Hz, at most limit)
// and pushes its neighbours away so adjacent splits stay at least 5 percent apart, except where 20 Hz at
// the bottom or the limit at the top holds them closer. Returns true when a neighbour moved; false, with
// nothing changed, for a null array or an index outside 0..7.
bool setCrossoverSplit(double* splits, int index, double hz, double limit) noexcept;

} // namespace vantorel
