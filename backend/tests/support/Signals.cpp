/*
 * Synthesizes interleaved test signals (sine, pink noise and gated sine) and measures them: RMS
 * and peak on one channel, the amplitude at one frequency from a single DFT bin, and a full
 * in-place FFT. toneBursts builds on sine. Every measurement reads frame i of channel c at index i
 * * channels + c, the same layout the generators write.
 */
#include "support/Signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vantorel::test {

std::vector<float> sine(double frequencyHz, double amplitude, double rate, std::size_t frames,
                        unsigned channels, double phaseRadians) {
    std::vector<float> out(frames * channels);
    // The phase of frame i is computed directly as phase + step * i rather than accumulated, so
    // rounding does not drift over long signals; every channel of a frame gets the same sample.
    const double step = 2.0 * std::numbers::pi * frequencyHz / rate;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(phaseRadians + step * static_cast<double>(i)));
        for (unsigned c = 0; c < channels; ++c) {
            out[i * channels + c] = value;
        }
    }
    return out;
}

std::vector<float> pinkNoise(double peakAmplitude, std::size_t frames, unsigned channels, std::uint32_t seed) {
    std::vector<float> out(frames * channels);
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    // Channels are filled one after another from a single generator, so each channel's noise
    // differs and depends on the seed and on how many channels came before it.
    for (unsigned c = 0; c < channels; ++c) {
        // Paul Kellet's refined pink filter: seven one-pole sections summed.
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double w = white(random);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
            out[i * channels + c] = static_cast<float>(pink);
        }
    }
    // Normalisation is over all channels together: the largest absolute sample of the whole buffer
    // becomes peakAmplitude, so a quieter channel stays below it. An all-zero buffer, as with zero
    // frames, is left unscaled.
    float largest = 0.0f;
    for (float v : out) {
        largest = std::max(largest, std::fabs(v));
    }
    if (largest > 0.0f) {
        const auto scale = static_cast<float>(peakAmplitude / largest);
        for (float& v : out) {
            v *= scale;
        }
    }
    return out;
}

std::vector<float> toneBursts(double frequencyHz, double amplitude, double rate, std::size_t frames,
                              std::size_t onFrames, std::size_t offFrames, unsigned channels) {
    std::vector<float> out = sine(frequencyHz, amplitude, rate, frames, channels);
    // With onFrames 100 and offFrames 50, frames 100 to 149 are silenced and frame 150 starts the
    // next burst; a period of zero leaves the plain sine.
    const std::size_t period = onFrames + offFrames;
    for (std::size_t i = 0; i < frames; ++i) {
        if (period > 0 && i % period >= onFrames) {
            for (unsigned c = 0; c < channels; ++c) {
                out[i * channels + c] = 0.0f;
            }
        }
    }
    return out;
}

double rms(const std::vector<float>& signal, unsigned channels, unsigned channel, std::size_t first) {
    const std::size_t frames = signal.size() / channels;
    // This also covers an empty signal, and it keeps the division by frames - first below from
    // ever dividing by zero.
    if (first >= frames) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = first; i < frames; ++i) {
        const double v = signal[i * channels + channel];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(frames - first));
}

double peak(const std::vector<float>& signal, unsigned channels, unsigned channel, std::size_t first) {
    double largest = 0.0;
    for (std::size_t i = first; i < signal.size() / channels; ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(signal[i * channels + channel])));
    }
    return largest;
}

double toneAmplitude(const std::vector<float>& signal, unsigned channels, unsigned channel,
                     double frequencyHz, double rate, std::size_t first) {
    const std::size_t frames = signal.size() / channels;
    if (first >= frames) {
        return 0.0;
    }
    // With rate 48000, 1000 Hz and 1000 frames, periods is floor(20.83) = 20, so count becomes 960
    // frames. Under one whole period the full range is used as it is.
    std::size_t count = frames - first;
    // Use a whole number of periods so that the single bin does not leak.
    const double periods = std::floor(static_cast<double>(count) * frequencyHz / rate);
    if (periods >= 1.0) {
        count = static_cast<std::size_t>(std::llround(periods * rate / frequencyHz));
        count = std::min(count, frames - first);
    }
    const double step = 2.0 * std::numbers::pi * frequencyHz / rate;
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = signal[(first + i) * channels + channel];
        re += v * std::cos(step * static_cast<double>(i));
        im -= v * std::sin(step * static_cast<double>(i));
    }
    // A sine of amplitude A sums to about A * count / 2 in the bin, so doubling and dividing by
    // count reads A.
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

void fft(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    if (n == 0 || (n & (n - 1)) != 0) {
        throw std::invalid_argument("fft size must be a power of two");
    }
    // Bit-reversal permutation: j tracks the reversed index of i and is incremented from the top
    // bit down. For n = 8, i = 1 swaps with 4 and i = 3 with 6, and the i < j test swaps each pair
    // only once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    // Butterflies run over doubling lengths with the forward sign (-2π/len); the result is not
    // scaled by 1/n.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> root(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = data[i + k];
                const auto v = data[i + k + len / 2] * w;
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= root;
            }
        }
    }
}

} // namespace vantorel::test
