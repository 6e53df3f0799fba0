/*
 * Computes compressor gains for a slice of two-lane detector levels, choosing once per process
 * between an AVX2/FMA path and the per-entry SSE2 computer. The wide path repeats the law and
 * thresholds into four-lane vectors and handles two consecutive entries per vector, with its own
 * logarithm and exponential and the shared float power and exp2. Lanes at or below the threshold
 * are computed at the threshold and then replaced by gain 1, so the logarithm only ever sees
 * values of at least 1.
 */
#include "engines/CompressorGainSlice.h"

#include <immintrin.h>

namespace vantorel {

namespace {

// --- Four lanes: AVX2 with fused multiply-adds ----------------------------------------------------------
// The functions below are compiled for AVX2 and FMA whatever the build's baseline, and run only after the
// processor has been asked (compressorGainSlice). They are the SSE2 functions of DspLanes.h in wider
// vectors; where a multiply and an add became one fused step the result only gains in accuracy.

#define VANTOREL_WIDE [[gnu::target("avx2,fma"), gnu::always_inline]] inline

// Copies the pair into both 128-bit halves, for values shared by every entry and for an odd last
// entry.
VANTOREL_WIDE __m256d wide(__m128d pair) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(pair), pair, 1);
}

// Picks by each lane's sign bit, so masks must be all-ones or all-zeros per lane, as the compare
// results here are.
VANTOREL_WIDE __m256d selectWide(__m256d mask, __m256d yes, __m256d no) noexcept {
    return _mm256_blendv_pd(no, yes, mask);
}

// Lambdas would not inherit the target, hence these small helpers.
VANTOREL_WIDE __m256d all(double value) noexcept { return _mm256_set1_pd(value); }
VANTOREL_WIDE __m256d term(__m256d r, double c0, double c1) noexcept {
    return _mm256_fmadd_pd(r, _mm256_set1_pd(c1), _mm256_set1_pd(c0));
}

// logLanes in four lanes: the exponent read through the bits of 2^52 + e, so no integer conversion.
VANTOREL_WIDE __m256d logWide(__m256d x) noexcept {
    // Worked: x = 8 has biased exponent 1026; ORed into the low bits of 2^52 it reads as 2^52 +
    // 1026, and subtracting 2^52 + 1023 leaves k = 3. Inputs here are at least 1, so the sign bit
    // shifted down with the exponent is 0.
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256d twoTo52 = _mm256_set1_pd(0x1p52);
    __m256d k = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_castpd_si256(twoTo52))),
        _mm256_set1_pd(0x1p52 + 1023.0));
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                                    _mm256_set1_epi64x(0x3FF0000000000000LL)));
    const __m256d one = _mm256_set1_pd(1.0);
    // A mantissa above the cut is halved and k raised by one, keeping m - 1 small: x = 3 gives m =
    // 1.5, then m = 0.75 and k = 2.
    const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
    m = selectWide(high, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), m);
    k = _mm256_add_pd(k, _mm256_and_pd(high, one));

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
    // Expands to k times the two-part constant plus f - hfsq + s(hfsq + r); the low part rides in
    // inner and the high part is applied last, so a large k loses little precision.
    return _mm256_fmsub_pd(k, all(6.93147180369123816490e-01), _mm256_sub_pd(_mm256_sub_pd(hfsq, inner), f));
}

// expLanes in four lanes; 2^k through the bits of 2^52 + k + 1023.
VANTOREL_WIDE __m256d expWide(__m256d x) noexcept {
    // kd, the power of two taken out, is x scaled and rounded to nearest; r is x minus kd times
    // the two-part constant, high part first.
    const __m256d kd = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(1.90821492927058770002e-10), r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    // Each term is c0 + c1 r with coefficients 1/n! for n = 0 to 13, combined with r^2, r^4 and
    // r^8 in Estrin order to keep dependency chains short.
    const __m256d a0 = term(r, 1.0, 1.0), a1 = term(r, 1.0 / 2, 1.0 / 6), a2 = term(r, 1.0 / 24, 1.0 / 120),
                  a3 = term(r, 1.0 / 720, 1.0 / 5040), a4 = term(r, 1.0 / 40320, 1.0 / 362880),
                  a5 = term(r, 1.0 / 3628800, 1.0 / 39916800), a6 = term(r, 1.0 / 479001600, 1.0 / 6227020800);
    const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0);
    const __m256d b1 = _mm256_fmadd_pd(a3, r2, a2);
    const __m256d b2 = _mm256_fmadd_pd(a5, r2, a4);
    const __m256d d0 = _mm256_fmadd_pd(b1, r4, b0);
    const __m256d d1 = _mm256_fmadd_pd(a6, r4, b2);
    const __m256d p = _mm256_fmadd_pd(d1, r8, d0);
    // Adding 2^52 + 1023 puts kd + 1023 in the low mantissa bits; shifting left by 52 moves it
    // into the exponent field: kd = 3 gives exponent 1026, that is 2^3.
    const __m256d biased = _mm256_add_pd(kd, _mm256_set1_pd(0x1p52 + 1023.0));
    return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(biased), 52)));
}

// A CompressorLawLanes with its two lanes repeated, for two entries of a slice at once.
struct WideLaw {
    __m256d rising, riseExponent, riseScale, inverseHi, inverseRatio;
    __m128 power, slopeF;
};

// The float masks hold the two lanes in their low half; movelh repeats them into the high half to
// line up with the second entry.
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
    // A NaN level compares false and gets gain 1; lanes not above use overLevel = threshold, so q
    // = 1 and a zero reduction that the last select replaces.
    const __m256d above = _mm256_cmp_pd(level, threshold, _CMP_GT_OQ);
    const __m256d overLevel = selectWide(above, level, threshold);
    if (law.allPower) {
        const __m128 power = fastPowLanes(_mm256_cvtpd_ps(_mm256_div_pd(threshold, overLevel)), wideLaw.slopeF);
        return selectWide(above, _mm256_cvtps_pd(power), one);
    }
    // Clamps guard against rounding. Worked: threshold 0.1 and level 0.4 give q = 4 and overDb of
    // about 12.04.
    const __m256d q = _mm256_max_pd(_mm256_mul_pd(overLevel, inverseThreshold), one);
    const __m256d overDb = _mm256_max_pd(_mm256_mul_pd(_mm256_set1_pd(kLnToDb), logWide(q)), zero);
    const __m256d spanDb = _mm256_min_pd(overDb, _mm256_set1_pd(kRiseSpanDb));
    const __m256d e = expWide(_mm256_mul_pd(spanDb, wideLaw.riseExponent));
    const __m256d y = _mm256_fmadd_pd(wideLaw.riseScale, _mm256_sub_pd(e, one),
                                      _mm256_mul_pd(_mm256_sub_pd(overDb, spanDb), wideLaw.inverseHi));
    __m256d reductionDb = _mm256_sub_pd(overDb, y);
    // Lanes without the rising law take overDb - overDb / ratio: ratio 4 at 12.04 dB reduces by
    // about 9.03 dB.
    if (law.anyFixedDb)
        reductionDb = selectWide(wideLaw.rising, reductionDb, _mm256_fnmadd_pd(overDb, wideLaw.inverseRatio, overDb));
    __m128 gain = fastExp2Lanes(
        _mm_mul_ps(_mm256_cvtpd_ps(_mm256_sub_pd(zero, reductionDb)), _mm_set1_ps(kDbToLog2)));
    if (law.anyPower)
        gain = select(wideLaw.power, fastPowLanes(_mm256_cvtpd_ps(_mm256_div_pd(threshold, overLevel)), wideLaw.slopeF),
                      gain);
    return selectWide(above, _mm256_cvtps_pd(gain), one);
}

#undef VANTOREL_WIDE

// Set once during static initialisation, so every call in the process takes the same path.
const bool kWideSupported = wideCompressorGainSupported();

} // namespace

bool wideCompressorGainSupported() noexcept {
    // Needed before __builtin_cpu_supports when this runs during static initialisation, as it does
    // for kWideSupported.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void compressorGainSliceSse2(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                             __m128d inverseThreshold, const CompressorLawLanes& law) noexcept {
    for (uint32_t i = 0; i < count; ++i) gains[i] = compressorGainLanes(levels[i], threshold, inverseThreshold, law);
}

// The target attribute lets the always-inline AVX2 helpers inline here; callers check
// wideCompressorGainSupported() first.
[[gnu::target("avx2,fma")]] void compressorGainSliceWide(const __m128d* levels, __m128d* gains, uint32_t count,
                                                         __m128d threshold, __m128d inverseThreshold,
                                                         const CompressorLawLanes& law) noexcept {
    const WideLaw wideLaw = widen(law);
    const __m256d thresholds = wide(threshold);
    const __m256d inverseThresholds = wide(inverseThreshold);
    uint32_t i = 0;
    // Written as i + 1 < count so pairs are taken safely: count 5 runs pairs 0-1 and 2-3 and
    // leaves entry 4 to the tail.
    for (; i + 1 < count; i += 2) {
        const __m256d level = _mm256_loadu_pd(reinterpret_cast<const double*>(levels + i));
        _mm256_storeu_pd(reinterpret_cast<double*>(gains + i),
                         gainWide(level, thresholds, inverseThresholds, wideLaw, law));
    }
    // An odd last entry in both halves: its lanes go through exactly the steps of the others.
    if (i < count)
        gains[i] = _mm256_castpd256_pd128(gainWide(wide(levels[i]), thresholds, inverseThresholds, wideLaw, law));
}

void compressorGainSlice(const __m128d* levels, __m128d* gains, uint32_t count, __m128d threshold,
                         __m128d inverseThreshold, const CompressorLawLanes& law) noexcept {
    if (kWideSupported)
        compressorGainSliceWide(levels, gains, count, threshold, inverseThreshold, law);
    else
        compressorGainSliceSse2(levels, gains, count, threshold, inverseThreshold, law);
}

[[gnu::target("avx2,fma")]] void logLanesWide(const double* values, double* results) noexcept {
    _mm256_storeu_pd(results, logWide(_mm256_loadu_pd(values)));
}

[[gnu::target("avx2,fma")]] void expLanesWide(const double* values, double* results) noexcept {
    _mm256_storeu_pd(results, expWide(_mm256_loadu_pd(values)));
}

} // namespace vantorel
