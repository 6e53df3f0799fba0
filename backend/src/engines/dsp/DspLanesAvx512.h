#pragma once

#include "engines/dsp/DspBlocks.h"

// GCC 12's AVX headers start some forms from an undefined vector and then warn that it may be used
// uninitialised; nothing here reads such a lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

// fastExp2Lanes, fastLog2Lanes and fastPowLanes of DspLanes.h in sixteen float lanes, for the stages'
// AVX-512 paths: the same operations in the same order, selections by mask instead of by blend, so every
// lane rounds exactly as the SSE2 lane and the scalar function do. A caller's file must be built without
// contraction (-ffp-contract=off): AVX-512 brings fused multiply-adds, which would part the results.
// Callers are themselves built for AVX-512 F and run only where the processor has it.

#define VANTOREL_AVX512_LANES [[gnu::target("avx512f"), gnu::always_inline]] inline

VANTOREL_AVX512_LANES __m512 fastExp2Avx512(__m512 x) noexcept {
    const __mmask16 inRange = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-126.0f), _CMP_GT_OQ);   // false for NaN too
    const __mmask16 top = _mm512_cmp_ps_mask(x, _mm512_set1_ps(126.0f), _CMP_GE_OQ);
    const __m512 t = _mm512_add_ps(x, _mm512_set1_ps(0.5f));
    __m512i n = _mm512_cvttps_epi32(t);
    // floor: one less where t < n
    n = _mm512_mask_sub_epi32(n, _mm512_cmp_ps_mask(t, _mm512_cvtepi32_ps(n), _CMP_LT_OQ), n, _mm512_set1_epi32(1));
    const __m512 f = _mm512_sub_ps(x, _mm512_cvtepi32_ps(n));
    __m512 p = _mm512_add_ps(_mm512_set1_ps(0.0555041f), _mm512_mul_ps(f, _mm512_set1_ps(0.00961812f)));
    p = _mm512_add_ps(_mm512_set1_ps(0.2402265f), _mm512_mul_ps(f, p));
    p = _mm512_add_ps(_mm512_set1_ps(0.6931472f), _mm512_mul_ps(f, p));
    p = _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_mul_ps(f, p));
    const __m512 scale = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
    const __m512 result = _mm512_mask_blend_ps(top, _mm512_mul_ps(p, scale), _mm512_set1_ps(0x1p126f));
    return _mm512_maskz_mov_ps(inRange, result);
}

VANTOREL_AVX512_LANES __m512 fastLog2Avx512(__m512 a) noexcept {
    const __mmask16 valid = _mm512_cmp_ps_mask(a, _mm512_set1_ps(1e-12f), _CMP_GT_OQ);
    const __m512i bits = _mm512_castps_si512(a);
    const __m512 e = _mm512_cvtepi32_ps(_mm512_sub_epi32(
        _mm512_and_si512(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(0xFF)), _mm512_set1_epi32(127)));
    const __m512 c = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007FFFFF)),
                                                                       _mm512_set1_epi32(0x3F800000))),
                                   _mm512_set1_ps(1.0f));
    __m512 p = _mm512_sub_ps(_mm512_set1_ps(0.32118898f), _mm512_mul_ps(_mm512_set1_ps(0.08213072f), c));
    p = _mm512_add_ps(_mm512_set1_ps(-0.6777840f), _mm512_mul_ps(c, p));
    p = _mm512_add_ps(_mm512_set1_ps(1.4387257f), _mm512_mul_ps(c, p));
    p = _mm512_add_ps(e, _mm512_mul_ps(c, p));
    return _mm512_mask_blend_ps(valid, _mm512_set1_ps(kFastLog2Floor), p);
}

VANTOREL_AVX512_LANES __m512 fastPowAvx512(__m512 a, __m512 b) noexcept {
    const __mmask16 positive = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ);
    return _mm512_maskz_mov_ps(positive, fastExp2Avx512(_mm512_mul_ps(fastLog2Avx512(a), b)));
}

#undef VANTOREL_AVX512_LANES

} // namespace vantorel
