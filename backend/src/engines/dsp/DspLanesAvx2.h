#pragma once

#include "engines/dsp/DspBlocks.h"

#include <immintrin.h>

namespace vantorel {

// fastExp2Lanes, fastLog2Lanes and fastPowLanes of DspLanes.h in eight float lanes, for the stages' AVX2
// paths. Each is compiled for AVX2 alone (no fused multiply-adds), so every lane rounds exactly as the
// SSE2 lane and the scalar function do, and a stage's AVX2 path gives the same samples bit for bit.
// Callers are themselves built for AVX2 and run only where the processor has it.

#define VANTOREL_AVX2_LANES [[gnu::target("avx2"), gnu::always_inline]] inline

VANTOREL_AVX2_LANES __m256 fastExp2Wide(__m256 x) noexcept {
    const __m256 inRange = _mm256_cmp_ps(x, _mm256_set1_ps(-126.0f), _CMP_GT_OQ);   // false for NaN too
    const __m256 top = _mm256_cmp_ps(x, _mm256_set1_ps(126.0f), _CMP_GE_OQ);
    const __m256 t = _mm256_add_ps(x, _mm256_set1_ps(0.5f));
    __m256i n = _mm256_cvttps_epi32(t);
    n = _mm256_add_epi32(n, _mm256_castps_si256(_mm256_cmp_ps(t, _mm256_cvtepi32_ps(n), _CMP_LT_OQ)));
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(n));
    __m256 p = _mm256_add_ps(_mm256_set1_ps(0.0555041f), _mm256_mul_ps(f, _mm256_set1_ps(0.00961812f)));
    p = _mm256_add_ps(_mm256_set1_ps(0.2402265f), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(0.6931472f), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(f, p));
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
    const __m256 result = _mm256_blendv_ps(_mm256_mul_ps(p, scale), _mm256_set1_ps(0x1p126f), top);
    return _mm256_and_ps(inRange, result);
}

VANTOREL_AVX2_LANES __m256 fastLog2Wide(__m256 a) noexcept {
    const __m256 valid = _mm256_cmp_ps(a, _mm256_set1_ps(1e-12f), _CMP_GT_OQ);
    const __m256i bits = _mm256_castps_si256(a);
    const __m256 e = _mm256_cvtepi32_ps(
        _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(127)));
    const __m256 c = _mm256_sub_ps(
        _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000))),
        _mm256_set1_ps(1.0f));
    __m256 p = _mm256_sub_ps(_mm256_set1_ps(0.32118898f), _mm256_mul_ps(_mm256_set1_ps(0.08213072f), c));
    p = _mm256_add_ps(_mm256_set1_ps(-0.6777840f), _mm256_mul_ps(c, p));
    p = _mm256_add_ps(_mm256_set1_ps(1.4387257f), _mm256_mul_ps(c, p));
    p = _mm256_add_ps(e, _mm256_mul_ps(c, p));
    return _mm256_blendv_ps(_mm256_set1_ps(kFastLog2Floor), p, valid);
}

VANTOREL_AVX2_LANES __m256 fastPowWide(__m256 a, __m256 b) noexcept {
    const __m256 positive = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ);
    return _mm256_and_ps(positive, fastExp2Wide(_mm256_mul_ps(fastLog2Wide(a), b)));
}

#undef VANTOREL_AVX2_LANES

} // namespace vantorel
