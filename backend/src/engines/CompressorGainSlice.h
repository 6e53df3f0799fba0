#pragma once

#include "engines/DspLanes.h"

#include <cstdint>

#include <emmintrin.h>

namespace vantorel {

// The two-lane gain computer over a slice of detector levels that do not depend on each other:
// gains[i] = compressorGainLanes(levels[i], threshold, inverseThreshold, law) for i < count. The
// compressors run their detectors (a recursion from frame to frame) first and then this, so the gains of
// many frames overlap instead of waiting for each other.
//
// On a processor with AVX2 and FMA two entries go through one four-lane vector, the logarithm and
// exponential with fused multiply-adds (as accurate, a few last bits apart from the SSE2 computer);
// anywhere else the SSE2 computer runs entry by entry. The choice is the processor's, so every call in
// one process takes the same path and a lane's result never depends on what runs beside it.
void compressorGainSlice(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                         __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;

// The two paths on their own, for tests: the wide one only where wideCompressorGainSupported() says so.
bool wideCompressorGainSupported() noexcept;
void compressorGainSliceSse2(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;
void compressorGainSliceWide(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept;

// The wide logarithm and exponential on four doubles, for tests (run only where the wide path is
// supported): results[i] = log or exp of values[i].
void logLanesWide(const double* values, double* results) noexcept;
void expLanesWide(const double* values, double* results) noexcept;

} // namespace vantorel
