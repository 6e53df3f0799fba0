/*
 * Designs biquad coefficient sets, clears section memories, turns times into one-pole coefficients
 * and keeps eight crossover splits spaced apart. Every designer clamps its frequency and Q first,
 * then writes all five coefficients through relaxedStore and leaves z1/z2 alone.
 */
#include "engines/dsp/DspBlocks.h"

#include "engines/frame/AtomicAccess.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantorel {

namespace {

// Below 10 Hz a second-order section at audio rates needs more precision than it is worth; above
// 0.49 x rate the bilinear warp runs into Nyquist. NaN goes to the bottom, like the setters' rule.
double limitFrequency(double rate, double fc) noexcept {
    const double top = 0.49 * rate;
    if (fc > top) fc = top;
    // The upper clamp runs first, so when 0.49 x rate is below 10 Hz the result is still 10. The
    // negated test also sends NaN here.
    if (!(fc >= 10.0)) fc = 10.0;
    return fc;
}

double limitQ(double q) noexcept {
    return q >= 0.001 ? q : 0.001;
}

void storeCoefficients(Biquad& biquad, double b0, double b1, double b2, double a1, double a2) noexcept {
    relaxedStore(biquad.b0, b0);
    relaxedStore(biquad.b1, b1);
    relaxedStore(biquad.b2, b2);
    relaxedStore(biquad.a1, a1);
    relaxedStore(biquad.a2, a2);
}

} // namespace

void setBiquadIdentity(Biquad& biquad) noexcept {
    storeCoefficients(biquad, 1.0, 0.0, 0.0, 0.0, 0.0);
}

void clearBiquadState(Biquad& biquad) noexcept {
    for (unsigned c = 0; c < Biquad::kMaxChannels; ++c) {
        biquad.z1[c] = 0.0;
        biquad.z2[c] = 0.0;
    }
}

void designOnePoleLowpass(Biquad& biquad, double rate, double fc) noexcept {
    fc = limitFrequency(rate, fc);
    // Bilinear prewarp. For fc = rate / 4, k = 1, which gives b0 = b1 = 0.5 and a1 = 0.
    const double k = std::tan(std::numbers::pi * fc / rate);
    const double b = k / (1.0 + k);
    storeCoefficients(biquad, b, b, 0.0, 2.0 * k / (1.0 + k) - 1.0, 0.0);
}

void designHighpass(Biquad& biquad, double rate, double fc, double q) noexcept {
    fc = limitFrequency(rate, fc);
    q = limitQ(q);
    const double w = 2.0 * std::numbers::pi * fc / rate;
    const double cosw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double n = 1.0 + alpha;
    const double bEdge = (0.5 + 0.5 * cosw) / n;
    storeCoefficients(biquad, bEdge, -(1.0 + cosw) / n, bEdge, -2.0 * cosw / n, (1.0 - alpha) / n);
}

void designBandpass(Biquad& biquad, double rate, double fc, double q) noexcept {
    fc = limitFrequency(rate, fc);
    q = limitQ(q);
    const double w = 2.0 * std::numbers::pi * fc / rate;
    const double cosw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double n = 1.0 + alpha;
    storeCoefficients(biquad, alpha / n, 0.0, -alpha / n, -2.0 * cosw / n, (1.0 - alpha) / n);
}

double timeCoefficient(double ms, double rate) noexcept {
    // The negated test sends NaN and zero to 0. For 10 ms at 48 kHz the result is exp(-1/480),
    // about 0.99792.
    if (!(ms > 0.0)) return 0.0;
    return std::exp(-1000.0 / (rate * ms));
}

bool setCrossoverSplit(double* splits, int index, double hz, double limit) noexcept {
    if (splits == nullptr || index < 0 || index > 7) return false;
    constexpr double kFloorHz = 20.0;
    constexpr double kBelow = 0.9523809523809523;  // 1 / 1.05
    constexpr double kAbove = 1.05;

    splits[index] = hz > limit ? limit : std::max(kFloorHz, hz);  // NaN lands on the floor

    bool moved = false;
    // Walks downward until it reaches a split already at most 1/1.05 of its upper neighbour. For
    // example, setting split 3 to 1000 with split 2 at 1000 moves split 2 to about 952.38.
    for (int d = index - 1; d >= 0; --d) {
        const double m = splits[d + 1] * kBelow;
        if (splits[d] <= m) break;
        // The 20 Hz floor can leave two adjacent splits closer than 5 percent.
        splits[d] = std::max(m, kFloorHz);
        moved = true;
    }
    // Walks upward in the same way, multiplying by 1.05 and capping at limit.
    for (int j = index + 1; j <= 7; ++j) {
        const double m = splits[j - 1] * kAbove;
        if (splits[j] >= m) break;
        splits[j] = std::min(m, limit);
        moved = true;
    }
    return moved;
}

} // namespace vantorel
