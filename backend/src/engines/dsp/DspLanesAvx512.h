#pragma once

#include "engines/dsp/DspBlocks.h"

// GCC 12's AVX-512 headers start their masked forms from an undefined vector and then warn that it may
// be used uninitialised: noise here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

// fastExp2Lanes, fastLog2Lanes and fastPowLanes of DspLanes.h in sixteen float lanes, for the stages'
// AVX-512 paths: the same operations in the same order, with masks where the narrower forms use all-ones
// vectors, so every lane rounds exactly as the SSE2 lane and the scalar function do, and a stage's
// AVX-512 path gives the same samples bit for bit. AVX-512F would let the compiler fuse a multiply and an
// add (one rounding where the narrower forms round twice): these use builtins it never fuses. Callers are
// themselves built for AVX-512F and run only where the processor has it.

#define VANTOREL_AVX512_LANES [[gnu::target("avx512f"), gnu::always_inline]] inline

// Multiply, add and subtract in the forms with a rounding argument, here the current mode: the same
// instructions, but builtins the compiler never fuses into a multiply-add, which AVX-512F would allow it
// (and a fused step rounds once where the narrower forms round twice).
VANTOREL_AVX512_LANES __m512 mulWidest(__m512 a, __m512 b) noexcept {
    return _mm512_mul_round_ps(a, b, _MM_FROUND_CUR_DIRECTION);
}
VANTOREL_AVX512_LANES __m512 addWidest(__m512 a, __m512 b) noexcept {
    return _mm512_add_round_ps(a, b, _MM_FROUND_CUR_DIRECTION);
}
VANTOREL_AVX512_LANES __m512 subWidest(__m512 a, __m512 b) noexcept {
    return _mm512_sub_round_ps(a, b, _MM_FROUND_CUR_DIRECTION);
}

// Each takes N independent vectors in place, step by step side by side: one vector's steps form a chain
// that keeps the processor waiting, N of them interleaved fill those waits. Every vector gets exactly the
// operations it would get alone.

template <int N>
VANTOREL_AVX512_LANES void fastExp2Avx512(__m512* x) noexcept {
    __mmask16 inRange[N], top[N];
    __m512 f[N], p[N];
    __m512i n[N];
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) {
        inRange[u] = _mm512_cmp_ps_mask(x[u], _mm512_set1_ps(-126.0f), _CMP_GT_OQ);   // false for NaN too
        top[u] = _mm512_cmp_ps_mask(x[u], _mm512_set1_ps(126.0f), _CMP_GE_OQ);
        const __m512 t = addWidest(x[u], _mm512_set1_ps(0.5f));
        n[u] = _mm512_cvttps_epi32(t);
        // floor: one less where t < n
        n[u] = _mm512_mask_sub_epi32(n[u], _mm512_cmp_ps_mask(t, _mm512_cvtepi32_ps(n[u]), _CMP_LT_OQ), n[u],
                                     _mm512_set1_epi32(1));
        f[u] = subWidest(x[u], _mm512_cvtepi32_ps(n[u]));
    }
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u)
        p[u] = addWidest(_mm512_set1_ps(0.0555041f), mulWidest(f[u], _mm512_set1_ps(0.00961812f)));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) p[u] = addWidest(_mm512_set1_ps(0.2402265f), mulWidest(f[u], p[u]));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) p[u] = addWidest(_mm512_set1_ps(0.6931472f), mulWidest(f[u], p[u]));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) p[u] = addWidest(_mm512_set1_ps(1.0f), mulWidest(f[u], p[u]));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) {
        const __m512 scale =
            _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n[u], _mm512_set1_epi32(127)), 23));
        const __m512 result = _mm512_mask_blend_ps(top[u], mulWidest(p[u], scale), _mm512_set1_ps(0x1p126f));
        x[u] = _mm512_maskz_mov_ps(inRange[u], result);
    }
}

template <int N>
VANTOREL_AVX512_LANES void fastLog2Avx512(__m512* a) noexcept {
    __mmask16 valid[N];
    __m512 e[N], c[N], p[N];
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) {
        valid[u] = _mm512_cmp_ps_mask(a[u], _mm512_set1_ps(1e-12f), _CMP_GT_OQ);
        const __m512i bits = _mm512_castps_si512(a[u]);
        e[u] = _mm512_cvtepi32_ps(_mm512_sub_epi32(
            _mm512_and_si512(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(0xFF)), _mm512_set1_epi32(127)));
        c[u] = subWidest(_mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007FFFFF)),
                                                                 _mm512_set1_epi32(0x3F800000))),
                             _mm512_set1_ps(1.0f));
        p[u] = subWidest(_mm512_set1_ps(0.32118898f), mulWidest(_mm512_set1_ps(0.08213072f), c[u]));
    }
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) p[u] = addWidest(_mm512_set1_ps(-0.6777840f), mulWidest(c[u], p[u]));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) p[u] = addWidest(_mm512_set1_ps(1.4387257f), mulWidest(c[u], p[u]));
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) {
        p[u] = addWidest(e[u], mulWidest(c[u], p[u]));
        a[u] = _mm512_mask_blend_ps(valid[u], _mm512_set1_ps(kFastLog2Floor), p[u]);
    }
}

// a[u] to the power b, for each of the N vectors.
template <int N>
VANTOREL_AVX512_LANES void fastPowAvx512(__m512* a, __m512 b) noexcept {
    __mmask16 positive[N];
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) positive[u] = _mm512_cmp_ps_mask(a[u], _mm512_setzero_ps(), _CMP_GT_OQ);
    fastLog2Avx512<N>(a);
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) a[u] = mulWidest(a[u], b);
    fastExp2Avx512<N>(a);
#pragma GCC unroll 4
    for (int u = 0; u < N; ++u) a[u] = _mm512_maskz_mov_ps(positive[u], a[u]);
}

// One vector alone.
VANTOREL_AVX512_LANES __m512 fastExp2Widest(__m512 x) noexcept {
    fastExp2Avx512<1>(&x);
    return x;
}
VANTOREL_AVX512_LANES __m512 fastLog2Widest(__m512 a) noexcept {
    fastLog2Avx512<1>(&a);
    return a;
}
VANTOREL_AVX512_LANES __m512 fastPowWidest(__m512 a, __m512 b) noexcept {
    fastPowAvx512<1>(&a, b);
    return a;
}

#undef VANTOREL_AVX512_LANES

} // namespace vantorel
