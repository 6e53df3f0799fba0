/*
 * Computes linear compressor gains for a slice of entries, each entry one __m128d of two detector
 * levels, against one threshold and a two-lane CompressorLawLanes. compressorGainSlice chooses a
 * path on each call from two CPU flags set during static initialisation: AVX-512 takes four
 * entries per vector, AVX2 two, and otherwise an SSE2 loop runs compressorGainLanes on one entry
 * at a time. The wide paths repeat the law's two lanes across the register, so lane j of every
 * entry meets law lane j. Each lane at or below the threshold gets gain 1. Lanes above it get
 * their overshoot in dB from a double logarithm, then a reduction from the rising, fixed or power
 * law, and a float exp2 or power turns that reduction into a linear gain. The double log and exp
 * kernels are also exported on plain arrays of four or eight doubles.
 */
#include "engines/dsp/CompressorGainSlice.h"

// GCC 12's AVX-512 headers start their masked forms from an undefined vector and then warn that it may
// be used uninitialised; the mask of those forms is always full, so the warning is noise here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

namespace {

// --- Four lanes: AVX2 with fused multiply-adds ----------------------------------------------------------
// The functions below are compiled for AVX2 and FMA whatever the build's baseline, and run only after the
// processor has been asked (compressorGainSlice). They are the SSE2 functions of DspLanes.h in wider
// vectors; where a multiply and an add became one fused step the result only gains in accuracy.

#define VANTOREL_WIDE [[gnu::target("avx2,fma"), gnu::always_inline]] inline

// Puts the pair in both 128-bit halves, giving [a, b, a, b]: a 256-bit load of entries i and i+1
// holds lane 0 of each in elements 0 and 2, so law lane j lines up with both of them.
VANTOREL_WIDE __m256d wide(__m128d pair) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(pair), pair, 1);
}

// blendv chooses by each mask element's sign bit; the masks here come from comparisons and are all
// ones or all zeros, so a lane takes yes where its mask is set. The arguments are in the reverse
// order of the intrinsic.
VANTOREL_WIDE __m256d selectWide(__m256d mask, __m256d yes, __m256d no) noexcept {
    return _mm256_blendv_pd(no, yes, mask);
}

// Lambdas would not inherit the target, hence these small helpers.
VANTOREL_WIDE __m256d all(double value) noexcept { return _mm256_set1_pd(value); }
// c0 + c1 r, one pair of neighbouring Taylor coefficients; expWide combines these pairs by powers
// of r², which keeps the dependency chain short.
VANTOREL_WIDE __m256d term(__m256d r, double c0, double c1) noexcept {
    return _mm256_fmadd_pd(r, _mm256_set1_pd(c1), _mm256_set1_pd(c0));
}

// logLanes in four lanes: the exponent read through the bits of 2^52 + e, so no integer conversion.
VANTOREL_WIDE __m256d logWide(__m256d x) noexcept {
    // Expects positive, finite, normal inputs; gainWide clamps its argument to at least 1, which
    // always meets this.
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256d twoTo52 = _mm256_set1_pd(0x1p52);
    // Shifting right by 52 leaves the biased exponent e. ORing in the bits of 2^52 gives the
    // double 2^52 + e, because e fits in the mantissa, so subtracting 2^52 + 1023 yields e − 1023
    // exactly without any integer-to-double conversion.
    __m256d k = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_castpd_si256(twoTo52))),
        _mm256_set1_pd(0x1p52 + 1023.0));
    // The mantissa with the exponent of 1.0 gives m in [1, 2) with x = m·2^k.
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                                    _mm256_set1_epi64x(0x3FF0000000000000LL)));
    const __m256d one = _mm256_set1_pd(1.0);
    // Moves m into (√2/2, √2] so that f = m − 1 stays small. For example, x = 3 gives k = 1 and m
    // = 1.5; 1.5 is above √2, so m becomes 0.75 and k becomes 2, and 0.75·4 = 3.
    const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
    m = selectWide(high, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), m);
    // ANDing the mask with 1.0 gives 1.0 in the halved lanes and 0 elsewhere.
    k = _mm256_add_pd(k, _mm256_and_pd(high, one));

    // ln(1 + f) = f − hfsq + s(hfsq + R), with s = f / (2 + f) and R a polynomial in z = s². R is
    // split into a part in w = z² and a part in z·w so the two chains can run side by side.
    const __m256d f = _mm256_sub_pd(m, one);
    const __m256d hfsq = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(f, f));
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d w = _mm256_mul_pd(z, z);
    const __m256d t1 = _mm256_mul_pd(
        w, _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, all(1.531383769920937332e-01), all(2.222219843214978396e-01)),
                           all(3.999999999940941908e-01)));
    const __m256d t2Inner =
        _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, all(1.479819860511658591e-01), all(1.818357216161805012e-01)),
                        all(2.857142874366239149e-01));
    const __m256d t2 = _mm256_mul_pd(z, _mm256_fmadd_pd(w, t2Inner, all(6.666666666666735130e-01)));
    const __m256d r = _mm256_add_pd(t1, t2);
    const __m256d inner =
        _mm256_fmadd_pd(s, _mm256_add_pd(hfsq, r), _mm256_mul_pd(k, all(1.90821492927058770002e-10)));
    // ln 2 is used as a high part plus the 1.9e-10 low part that makes up the rest. k times the
    // high part stays exact for these exponents, and the low part joins the small terms, so
    // accuracy holds for large k.
    return _mm256_fmsub_pd(k, all(6.93147180369123816490e-01), _mm256_sub_pd(_mm256_sub_pd(hfsq, inner), f));
}

// expLanes in four lanes; 2^k through the bits of 2^52 + k + 1023.
VANTOREL_WIDE __m256d expWide(__m256d x) noexcept {
    // kd = round(x / ln 2), which leaves the remainder r = x − kd·ln 2 within ±ln 2 / 2.
    const __m256d kd = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The remainder is taken in two fused steps, first with the high part of ln 2 and then with
    // the low part, so r keeps its accuracy even when kd is large.
    __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(1.90821492927058770002e-10), r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    // Pairs of Taylor coefficients of e^r up to 1/13!. The pairs are combined by r², r⁴ and r⁸
    // into p ≈ e^r.
    const __m256d a0 = term(r, 1.0, 1.0), a1 = term(r, 1.0 / 2, 1.0 / 6), a2 = term(r, 1.0 / 24, 1.0 / 120),
                  a3 = term(r, 1.0 / 720, 1.0 / 5040), a4 = term(r, 1.0 / 40320, 1.0 / 362880),
                  a5 = term(r, 1.0 / 3628800, 1.0 / 39916800), a6 = term(r, 1.0 / 479001600, 1.0 / 6227020800);
    const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0);
    const __m256d b1 = _mm256_fmadd_pd(a3, r2, a2);
    const __m256d b2 = _mm256_fmadd_pd(a5, r2, a4);
    const __m256d d0 = _mm256_fmadd_pd(b1, r4, b0);
    const __m256d d1 = _mm256_fmadd_pd(a6, r4, b2);
    const __m256d p = _mm256_fmadd_pd(d1, r8, d0);
    // Adding 2^52 + 1023 puts the integer kd + 1023 in the low mantissa bits, and the shift moves
    // it into the exponent field, giving 2^kd. For example, x = −6.9 gives kd = −10 and r ≈
    // 0.0315, so the result is ≈ 1.032·2^-10 ≈ 0.001008. This needs kd + 1023 between 1 and 2046.
    const __m256d biased = _mm256_add_pd(kd, _mm256_set1_pd(0x1p52 + 1023.0));
    return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(biased), 52)));
}

// A CompressorLawLanes with its two lanes repeated, for two entries of a slice at once.
struct WideLaw {
    // The double fields hold the two law lanes repeated over four lanes. power and slopeF are four
    // float lanes because the float steps act on the four doubles after conversion to float.
    __m256d rising, riseExponent, riseScale, inverseHi, inverseRatio;
    __m128 power, slopeF;
};

// _mm_movelh_ps copies the two low floats into the high half, turning [p0, p1, ·, ·] into [p0, p1,
// p0, p1].
VANTOREL_WIDE WideLaw widen(const CompressorLawLanes& law) noexcept {
    return {wide(law.rising),       wide(law.riseExponent), wide(law.riseScale),
            wide(law.inverseHi),    wide(law.inverseRatio), _mm_movelh_ps(law.power, law.power),
            _mm_movelh_ps(law.slopeF, law.slopeF)};
}

// compressorGainLanes in four lanes, step for step.
VANTOREL_WIDE __m256d gainWide(__m256d level, __m256d threshold, __m256d inverseThreshold, const WideLaw& wideLaw,
                               const CompressorLawLanes& law) noexcept {
    constexpr double kLnToDb = 8.685889638065035;
    constexpr double kRiseSpanDb = 12.0;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    // An ordered comparison: a NaN level is not above the threshold, so its lane ends with gain 1.
    const __m256d above = _mm256_cmp_pd(level, threshold, _CMP_GT_OQ);
    // Lanes at or below the threshold compute with the threshold itself, a quotient of 1. Their
    // log and division stay finite, and the last step replaces their result with 1 anyway.
    const __m256d overLevel = selectWide(above, level, threshold);
    // When every lane uses the classic power law, the double log and exp are skipped entirely.
    if (law.allPower) {
        const __m128 power = fastPowLanes(_mm256_cvtpd_ps(_mm256_div_pd(threshold, overLevel)), wideLaw.slopeF);
        return selectWide(above, _mm256_cvtps_pd(power), one);
    }
    // level / threshold as a product with the inverse threshold. The max with 1 keeps the
    // logarithm at or above 0 where rounding puts the product just under 1, and it also turns a
    // NaN product into 1.
    const __m256d q = _mm256_max_pd(_mm256_mul_pd(overLevel, inverseThreshold), one);
    // For example, a level twice the threshold gives 8.686·ln 2 ≈ 6.02 dB.
    const __m256d overDb = _mm256_max_pd(_mm256_mul_pd(_mm256_set1_pd(kLnToDb), logWide(q)), zero);
    const __m256d spanDb = _mm256_min_pd(overDb, _mm256_set1_pd(kRiseSpanDb));
    // The two cases of the rising law without a branch. Below 12 dB the second term is 0; above 12
    // dB, e is exp(12·riseExponent). With riseScale ≈ −4.328 and riseExponent ≈ −0.1155 (lo 2, hi
    // 8), 6 dB gives y = 2.164 and a reduction of 3.84 dB, while 18 dB gives y = 3.246 + 0.75 and
    // a reduction of 14.0 dB.
    const __m256d e = expWide(_mm256_mul_pd(spanDb, wideLaw.riseExponent));
    const __m256d y = _mm256_fmadd_pd(wideLaw.riseScale, _mm256_sub_pd(e, one),
                                      _mm256_mul_pd(_mm256_sub_pd(overDb, spanDb), wideLaw.inverseHi));
    __m256d reductionDb = _mm256_sub_pd(overDb, y);
    // Lanes that are not rising take the fixed law overDb − overDb / r. Power lanes get it too,
    // but the power step below overwrites them.
    if (law.anyFixedDb)
        reductionDb = selectWide(wideLaw.rising, reductionDb, _mm256_fnmadd_pd(overDb, wideLaw.inverseRatio, overDb));
    // The reduction becomes a linear gain as 2^(−dB·kDbToLog2) in the fast float exp2; for
    // example, a reduction of 6.02 dB gives about 0.5.
    __m128 gain = fastExp2Lanes(
        _mm_mul_ps(_mm256_cvtpd_ps(_mm256_sub_pd(zero, reductionDb)), _mm_set1_ps(kDbToLog2)));
    // Power-law lanes take (threshold / level)^slope from the float power in place of the dB
    // result.
    if (law.anyPower)
        gain = select(wideLaw.power, fastPowLanes(_mm256_cvtpd_ps(_mm256_div_pd(threshold, overLevel)), wideLaw.slopeF),
                      gain);
    // Gains are widened back to double, and every lane not above the threshold gets 1.
    return selectWide(above, _mm256_cvtps_pd(gain), one);
}

#undef VANTOREL_WIDE

// --- Eight lanes: AVX-512 -------------------------------------------------------------------------------
// The same steps once more in eight lanes (four entries of a slice), with the float functions of
// DspLanes.h in eight float lanes. Masks take the place of the all-ones vectors.

#define VANTOREL_WIDEST [[gnu::target("avx512f,fma"), gnu::always_inline]] inline

// _mm512_set_pd lists elements from the highest down, so element 0 holds lane0 and the pair
// repeats four times.
VANTOREL_WIDEST __m512d widest(__m128d pair) noexcept {
    const double lane0 = _mm_cvtsd_f64(pair), lane1 = _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair));
    return _mm512_set_pd(lane1, lane0, lane1, lane0, lane1, lane0, lane1, lane0);
}
VANTOREL_WIDEST __m512d all8(double value) noexcept { return _mm512_set1_pd(value); }
VANTOREL_WIDEST __m512d term8(__m512d r, double c0, double c1) noexcept {
    return _mm512_fmadd_pd(r, _mm512_set1_pd(c1), _mm512_set1_pd(c0));
}

// Float counterpart of selectWide, choosing by the sign bit of each mask element.
VANTOREL_WIDEST __m256 select8(__m256 mask, __m256 yes, __m256 no) noexcept { return _mm256_blendv_ps(no, yes, mask); }

// fastExp2Lanes, fastLog2Lanes and fastPowLanes in eight float lanes, operation for operation.
VANTOREL_WIDEST __m256 fastExp2Lanes8(__m256 x) noexcept {
    // Lanes at or below −126 end as 0, which includes NaN through the ordered comparison. Lanes at
    // 126 or above are pinned to 2^126.
    const __m256 inRange = _mm256_cmp_ps(x, _mm256_set1_ps(-126.0f), _CMP_GT_OQ);
    const __m256 top = _mm256_cmp_ps(x, _mm256_set1_ps(126.0f), _CMP_GE_OQ);
    const __m256 t = _mm256_add_ps(x, _mm256_set1_ps(0.5f));
    __m256i n = _mm256_cvttps_epi32(t);
    // The true comparison mask reads as −1, so n = floor(x + 0.5). For example, x = −1 gives t =
    // −0.5, truncation gives 0, 0 > −0.5, so n = −1, f = 0 and the result is 0.5.
    n = _mm256_add_epi32(n, _mm256_castps_si256(_mm256_cmp_ps(t, _mm256_cvtepi32_ps(n), _CMP_LT_OQ)));
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(n));
    __m256 p = _mm256_add_ps(_mm256_set1_ps(0.0555041f), _mm256_mul_ps(f, _mm256_set1_ps(0.00961812f)));
    p = _mm256_add_ps(_mm256_set1_ps(0.2402265f), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(0.6931472f), _mm256_mul_ps(f, p));
    p = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(f, p));
    // 2^n formed as the exponent bits n + 127 moved into place; the polynomial p ≈ 2^f covers f in
    // [−0.5, 0.5).
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
    const __m256 result = select8(top, _mm256_set1_ps(0x1p126f), _mm256_mul_ps(p, scale));
    return _mm256_and_ps(inRange, result);
}

VANTOREL_WIDEST __m256 fastLog2Lanes8(__m256 a) noexcept {
    // Inputs at or below 1e-12, NaN included, give kFastLog2Floor.
    const __m256 valid = _mm256_cmp_ps(a, _mm256_set1_ps(1e-12f), _CMP_GT_OQ);
    const __m256i bits = _mm256_castps_si256(a);
    // Masking with 0xFF drops the sign bit, and subtracting 127 leaves the unbiased exponent. For
    // example, 0.5 gives e = −1 and c = 0, so the result is −1.
    const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(
        _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(127)));
    const __m256 c = _mm256_sub_ps(_mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)),
                                                                      _mm256_set1_epi32(0x3F800000))),
                                   _mm256_set1_ps(1.0f));
    // c is the mantissa in [1, 2) minus 1, and log2(a) ≈ e + c·P(c).
    __m256 p = _mm256_sub_ps(_mm256_set1_ps(0.32118898f), _mm256_mul_ps(_mm256_set1_ps(0.08213072f), c));
    p = _mm256_add_ps(_mm256_set1_ps(-0.6777840f), _mm256_mul_ps(c, p));
    p = _mm256_add_ps(_mm256_set1_ps(1.4387257f), _mm256_mul_ps(c, p));
    p = _mm256_add_ps(e, _mm256_mul_ps(c, p));
    return select8(valid, p, _mm256_set1_ps(kFastLog2Floor));
}

VANTOREL_WIDEST __m256 fastPowLanes8(__m256 a, __m256 b) noexcept {
    // a^b as 2^(b·log2 a) for a > 0; any lane with zero, negative or NaN a gives 0.
    const __m256 positive = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ);
    return _mm256_and_ps(positive, fastExp2Lanes8(_mm256_mul_ps(fastLog2Lanes8(a), b)));
}

VANTOREL_WIDEST __m512d log8(__m512d x) noexcept {
    const __m512i bits = _mm512_castpd_si512(x);
    const __m512d one = all8(1.0);
    __m512d k = _mm512_sub_pd(
        _mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(bits, 52), _mm512_castpd_si512(all8(0x1p52)))),
        all8(0x1p52 + 1023.0));
    __m512d m = _mm512_castsi512_pd(_mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL)),
                                                    _mm512_set1_epi64(0x3FF0000000000000LL)));
    // A __mmask8 and the masked multiply and add replace the blend of logWide: lanes whose bit is
    // set are halved and have one added to k, and the others keep their values.
    const __mmask8 high = _mm512_cmp_pd_mask(m, all8(1.4142135623730951), _CMP_GT_OQ);
    m = _mm512_mask_mul_pd(m, high, m, all8(0.5));
    k = _mm512_mask_add_pd(k, high, k, one);

    const __m512d f = _mm512_sub_pd(m, one);
    const __m512d hfsq = _mm512_mul_pd(all8(0.5), _mm512_mul_pd(f, f));
    const __m512d s = _mm512_div_pd(f, _mm512_add_pd(all8(2.0), f));
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d w = _mm512_mul_pd(z, z);
    const __m512d t1 = _mm512_mul_pd(
        w, _mm512_fmadd_pd(w, _mm512_fmadd_pd(w, all8(1.531383769920937332e-01), all8(2.222219843214978396e-01)),
                           all8(3.999999999940941908e-01)));
    const __m512d t2Inner =
        _mm512_fmadd_pd(w, _mm512_fmadd_pd(w, all8(1.479819860511658591e-01), all8(1.818357216161805012e-01)),
                        all8(2.857142874366239149e-01));
    const __m512d t2 = _mm512_mul_pd(z, _mm512_fmadd_pd(w, t2Inner, all8(6.666666666666735130e-01)));
    const __m512d r = _mm512_add_pd(t1, t2);
    const __m512d inner =
        _mm512_fmadd_pd(s, _mm512_add_pd(hfsq, r), _mm512_mul_pd(k, all8(1.90821492927058770002e-10)));
    return _mm512_fmsub_pd(k, all8(6.93147180369123816490e-01), _mm512_sub_pd(_mm512_sub_pd(hfsq, inner), f));
}

VANTOREL_WIDEST __m512d exp8(__m512d x) noexcept {
    // Rounding with a scale of 0 means rounding to the nearest integer, the same as
    // _mm256_round_pd in expWide.
    const __m512d kd = _mm512_roundscale_pd(_mm512_mul_pd(x, all8(1.4426950408889634)),
                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(kd, all8(6.93147180369123816490e-01), x);
    r = _mm512_fnmadd_pd(kd, all8(1.90821492927058770002e-10), r);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d r8 = _mm512_mul_pd(r4, r4);
    const __m512d a0 = term8(r, 1.0, 1.0), a1 = term8(r, 1.0 / 2, 1.0 / 6), a2 = term8(r, 1.0 / 24, 1.0 / 120),
                  a3 = term8(r, 1.0 / 720, 1.0 / 5040), a4 = term8(r, 1.0 / 40320, 1.0 / 362880),
                  a5 = term8(r, 1.0 / 3628800, 1.0 / 39916800), a6 = term8(r, 1.0 / 479001600, 1.0 / 6227020800);
    const __m512d b0 = _mm512_fmadd_pd(a1, r2, a0);
    const __m512d b1 = _mm512_fmadd_pd(a3, r2, a2);
    const __m512d b2 = _mm512_fmadd_pd(a5, r2, a4);
    const __m512d d0 = _mm512_fmadd_pd(b1, r4, b0);
    const __m512d d1 = _mm512_fmadd_pd(a6, r4, b2);
    const __m512d p = _mm512_fmadd_pd(d1, r8, d0);
    const __m512d biased = _mm512_add_pd(kd, all8(0x1p52 + 1023.0));
    return _mm512_mul_pd(p, _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(biased), 52)));
}

struct WidestLaw {
    // A bit per lane instead of a vector mask; the floats fill eight lanes because four entries
    // give eight levels.
    __mmask8 rising;
    __m512d riseExponent, riseScale, inverseHi, inverseRatio;
    __m256 power, slopeF;
};

VANTOREL_WIDEST WidestLaw widen8(const CompressorLawLanes& law) noexcept {
    const __m128 power = _mm_movelh_ps(law.power, law.power);
    const __m128 slope = _mm_movelh_ps(law.slopeF, law.slopeF);
    // movemask gives bit 0 for law lane 0 and bit 1 for law lane 1. 0x55 sets the even lanes and
    // 0xAA the odd ones. For example, only lane 1 rising gives 0xAA.
    return {static_cast<__mmask8>(0x55 * (_mm_movemask_pd(law.rising) & 1) | 0xAA * (_mm_movemask_pd(law.rising) >> 1)),
            widest(law.riseExponent),
            widest(law.riseScale),
            widest(law.inverseHi),
            widest(law.inverseRatio),
            _mm256_set_m128(power, power),
            _mm256_set_m128(slope, slope)};
}

// compressorGainLanes in eight lanes, step for step as gainWide.
VANTOREL_WIDEST __m512d gain8(__m512d level, __m512d threshold, __m512d inverseThreshold, const WidestLaw& wideLaw,
                              const CompressorLawLanes& law) noexcept {
    constexpr double kLnToDb = 8.685889638065035;
    constexpr double kRiseSpanDb = 12.0;
    const __m512d one = all8(1.0);
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 above = _mm512_cmp_pd_mask(level, threshold, _CMP_GT_OQ);
    // _mm512_mask_blend_pd takes its second vector where the mask bit is set, so levels above the
    // threshold win here. The same order runs through gain8, where the mask picks the later
    // argument.
    const __m512d overLevel = _mm512_mask_blend_pd(above, threshold, level);
    if (law.allPower) {
        const __m256 power = fastPowLanes8(_mm512_cvtpd_ps(_mm512_div_pd(threshold, overLevel)), wideLaw.slopeF);
        return _mm512_mask_blend_pd(above, one, _mm512_cvtps_pd(power));
    }
    const __m512d q = _mm512_max_pd(_mm512_mul_pd(overLevel, inverseThreshold), one);
    const __m512d overDb = _mm512_max_pd(_mm512_mul_pd(all8(kLnToDb), log8(q)), zero);
    const __m512d spanDb = _mm512_min_pd(overDb, all8(kRiseSpanDb));
    const __m512d e = exp8(_mm512_mul_pd(spanDb, wideLaw.riseExponent));
    const __m512d y = _mm512_fmadd_pd(wideLaw.riseScale, _mm512_sub_pd(e, one),
                                      _mm512_mul_pd(_mm512_sub_pd(overDb, spanDb), wideLaw.inverseHi));
    __m512d reductionDb = _mm512_sub_pd(overDb, y);
    if (law.anyFixedDb)
        reductionDb = _mm512_mask_blend_pd(wideLaw.rising, _mm512_fnmadd_pd(overDb, wideLaw.inverseRatio, overDb),
                                           reductionDb);
    __m256 gain = fastExp2Lanes8(
        _mm256_mul_ps(_mm512_cvtpd_ps(_mm512_sub_pd(zero, reductionDb)), _mm256_set1_ps(kDbToLog2)));
    if (law.anyPower)
        gain = select8(wideLaw.power,
                       fastPowLanes8(_mm512_cvtpd_ps(_mm512_div_pd(threshold, overLevel)), wideLaw.slopeF), gain);
    return _mm512_mask_blend_pd(above, one, _mm512_cvtps_pd(gain));
}

#undef VANTOREL_WIDEST

// Both flags are filled in during dynamic initialisation. Until then they read as zero, in which
// case compressorGainSlice takes the SSE2 path.
const bool kAvx2Supported = avx2CompressorGainSupported();
const bool kAvx512Supported = avx512CompressorGainSupported();

} // namespace

// This runs during static initialisation, and there GCC needs __builtin_cpu_init before
// __builtin_cpu_supports.
bool avx2CompressorGainSupported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void compressorGainSliceSse2(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept {
    // One entry per step, with no demands on the hardware beyond the SSE2 that the __m128d types
    // already require.
    for (uint32_t i = 0; i < count; ++i) gains[i] = compressorGainLanes(levels[i], threshold, inverseThreshold, law);
}

[[gnu::target("avx2,fma")]] void compressorGainSliceAvx2(const __m128d* levels, __m128d* gains, uint32_t count,
                                                         __m128d threshold, __m128d inverseThreshold,
                                                         const CompressorLawLanes& law) noexcept {
    const WideLaw wideLaw = widen(law);
    const __m256d thresholds = wide(threshold);
    const __m256d inverseThresholds = wide(inverseThreshold);
    uint32_t i = 0;
    // Unaligned loads take two entries per vector. For example, count 5 handles entries 0–1 and
    // 2–3 here and leaves entry 4 to the tail step; count 0 never enters the loop.
    for (; i + 1 < count; i += 2) {
        const __m256d level = _mm256_loadu_pd(reinterpret_cast<const double*>(levels + i));
        _mm256_storeu_pd(reinterpret_cast<double*>(gains + i),
                         gainWide(level, thresholds, inverseThresholds, wideLaw, law));
    }
    // An odd last entry in both halves: its lanes go through exactly the steps of the others.
    if (i < count)
        gains[i] = _mm256_castpd256_pd128(gainWide(wide(levels[i]), thresholds, inverseThresholds, wideLaw, law));
}

bool avx512CompressorGainSupported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}

[[gnu::target("avx512f,fma")]] void compressorGainSliceAvx512(const __m128d* levels, __m128d* gains, uint32_t count,
                                                          __m128d threshold, __m128d inverseThreshold,
                                                          const CompressorLawLanes& law) noexcept {
    const WidestLaw wideLaw = widen8(law);
    const __m512d thresholds = widest(threshold);
    const __m512d inverseThresholds = widest(inverseThreshold);
    uint32_t i = 0;
    // Four entries per vector. Written as i + 3 < count, the test cannot wrap below zero.
    for (; i + 3 < count; i += 4) {
        const __m512d level = _mm512_loadu_pd(reinterpret_cast<const double*>(levels + i));
        _mm512_storeu_pd(reinterpret_cast<double*>(gains + i),
                         gain8(level, thresholds, inverseThresholds, wideLaw, law));
    }
    // The last one to three entries through the same steps, the lanes past them idle at level 0.
    if (i < count) {
        // Two bits per remaining entry; for example, three entries left give (1 << 6) − 1 = 0x3F.
        const auto lanes = static_cast<__mmask8>((1u << (2 * (count - i))) - 1);
        // The zero-masked load reads nothing past the slice and sets the idle lanes to 0.
        const __m512d level = _mm512_maskz_loadu_pd(lanes, reinterpret_cast<const double*>(levels + i));
        // The masked store writes only the live lanes, so gains past count stay untouched.
        _mm512_mask_storeu_pd(reinterpret_cast<double*>(gains + i), lanes,
                              gain8(level, thresholds, inverseThresholds, wideLaw, law));
    }
}

void compressorGainSlice(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                         __m128d inverseThreshold, const CompressorLawLanes& law) noexcept {
    // The widest supported path runs, falling back from AVX-512 to AVX2 to SSE2.
    if (kAvx512Supported)
        compressorGainSliceAvx512(levels, gains, count, threshold, inverseThreshold, law);
    else if (kAvx2Supported)
        compressorGainSliceAvx2(levels, gains, count, threshold, inverseThreshold, law);
    else
        compressorGainSliceSse2(levels, gains, count, threshold, inverseThreshold, law);
}

// Exposes the four-lane kernels on plain arrays of four doubles; the caller must first check
// avx2CompressorGainSupported, because these are compiled for AVX2 and FMA.
[[gnu::target("avx2,fma")]] void logLanesAvx2(const double* values, double* results) noexcept {
    _mm256_storeu_pd(results, logWide(_mm256_loadu_pd(values)));
}

[[gnu::target("avx2,fma")]] void expLanesAvx2(const double* values, double* results) noexcept {
    _mm256_storeu_pd(results, expWide(_mm256_loadu_pd(values)));
}

} // namespace vantorel

namespace vantorel {

// The eight-lane kernels on arrays of eight doubles, only after avx512CompressorGainSupported; the
// log needs positive normal inputs, and the exp needs round(x / ln 2) between −1022 and 1023.
[[gnu::target("avx512f,fma")]] void logLanesAvx512(const double* values, double* results) noexcept {
    _mm512_storeu_pd(results, log8(_mm512_loadu_pd(values)));
}

[[gnu::target("avx512f,fma")]] void expLanesAvx512(const double* values, double* results) noexcept {
    _mm512_storeu_pd(results, exp8(_mm512_loadu_pd(values)));
}

} // namespace vantorel
