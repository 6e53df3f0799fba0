#pragma once

// Header-only: how much of a decoded signal is the test tone, for tests that send a tone through a
// real server and decode what a listener gets.

#include <cmath>
#include <cstddef>
#include <vector>

namespace vantorel::test {

struct ToneShare {
    double share = 0; // of the signal's power at the tone's frequency
    double rms = 0;
};

// Goertzel over whole periods of the tone, after the first `skip` samples (mono).
inline ToneShare toneShare(const std::vector<float>& samples, double toneHz, int rate, std::size_t skip) {
    const std::size_t period = static_cast<std::size_t>(rate / toneHz);
    if (samples.size() <= skip + period) return {};
    const std::size_t n = (samples.size() - skip) / period * period;
    const double w = 2.0 * M_PI * toneHz / rate;
    double s1 = 0, s2 = 0, power = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = samples[skip + i];
        const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        power += x * x;
    }
    const double magnitudeSquared = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    const double tonePower = 2.0 * magnitudeSquared / (static_cast<double>(n) * static_cast<double>(n));
    const double meanSquare = power / static_cast<double>(n);
    return {meanSquare > 0 ? tonePower / meanSquare : 0, std::sqrt(meanSquare)};
}

} // namespace vantorel::test
