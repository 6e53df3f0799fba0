#pragma once

#include "engines/dsp/DspLanes.h"

#include <cstdint>

#include <emmintrin.h>

namespace vantorel {

// The two-lane gain computer over a slice of detector levels that do not depend on each other:
// gains[i] = compressorGainLanes(levels[i], threshold, inverseThreshold, law) for i < count. The
// compressors run their detectors (a recursion from frame to frame) first and then this, so the gains of
// many frames overlap instead of waiting for each other.
//
// On a processor with AVX-512 four entries go through one eight-lane vector, with AVX2 and FMA two
// through a four-lane one, the logarithm and exponential with fused multiply-adds (as accurate, a few last
// bits apart from the SSE2 computer; the AVX-512 and AVX2 paths take the same steps and agree bit for
// bit); anywhere else the SSE2 computer runs entry by entry. The choice is the processor's, so every call in
// one process takes the same path and a lane's result never depends on what runs beside it.
void compressorGainSlice(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                         __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;

// The paths on their own, for tests: the wide ones only where the processor has them.
bool avx2CompressorGainSupported() noexcept;
bool avx512CompressorGainSupported() noexcept;
void compressorGainSliceSse2(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;
void compressorGainSliceAvx2(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;
void compressorGainSliceAvx512(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                               __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;

// The wide logarithm and exponential on four doubles, for tests (run only where the wide path is
// supported): results[i] = log or exp of values[i].
void logLanesAvx2(const double* values, double* results) noexcept;
void expLanesAvx2(const double* values, double* results) noexcept;
// The same on eight doubles, only where AVX-512 is supported.
void logLanesAvx512(const double* values, double* results) noexcept;
void expLanesAvx512(const double* values, double* results) noexcept;

} // namespace vantorel
