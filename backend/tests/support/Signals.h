#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::test {

// Test signals, interleaved float like the engine's blocks. Amplitudes are linear peak values.
std::vector<float> sine(double frequencyHz, double amplitude, double rate, std::size_t frames,
                        unsigned channels = 2, double phaseRadians = 0.0);

// Pink (1/f) noise scaled so that its peak over the whole signal equals peakAmplitude; every channel
// gets its own noise, reproducible from the seed.
std::vector<float> pinkNoise(double peakAmplitude, std::size_t frames, unsigned channels = 2,
                             std::uint32_t seed = 1);

// A sine switched on for onFrames and off for offFrames, repeatedly, starting on.
std::vector<float> toneBursts(double frequencyHz, double amplitude, double rate, std::size_t frames,
                              std::size_t onFrames, std::size_t offFrames, unsigned channels = 2);

// Measurements on one channel of an interleaved signal, from frame `first` to the end.
double rms(const std::vector<float>& signal, unsigned channels, unsigned channel, std::size_t first = 0);
double peak(const std::vector<float>& signal, unsigned channels, unsigned channel, std::size_t first = 0);

// Amplitude of the component at frequencyHz (a single-bin DFT over the frames given, best over a whole
// number of periods). A full-scale sine of that frequency reads 1.
double toneAmplitude(const std::vector<float>& signal, unsigned channels, unsigned channel,
                     double frequencyHz, double rate, std::size_t first = 0);

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& data);

inline double toDb(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -300.0; }

} // namespace vantorel::test
