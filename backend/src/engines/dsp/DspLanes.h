#pragma once

#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/DspBlocks.h"

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace vantorel {

// Two or four lanes at once in SSE2 vectors: the fast float functions of DspBlocks.h lane by lane (each
// lane exactly as the scalar function computes it), a double-precision natural logarithm and exponential
// accurate to about one unit in the last place, and the compressors' gain computer built on them.

inline __m128 select(__m128 mask, __m128 yes, __m128 no) noexcept {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128d select(__m128d mask, __m128d yes, __m128d no) noexcept {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// fastExp2, fastLog2 and fastPow of DspBlocks.h, lane by lane.
inline __m128 fastExp2Lanes(__m128 x) noexcept {
    const __m128 inRange = _mm_cmpgt_ps(x, _mm_set1_ps(-126.0f));   // false for NaN too
    const __m128 top = _mm_cmpge_ps(x, _mm_set1_ps(126.0f));
    const __m128 t = _mm_add_ps(x, _mm_set1_ps(0.5f));
    __m128i n = _mm_cvttps_epi32(t);
    n = _mm_add_epi32(n, _mm_castps_si128(_mm_cmplt_ps(t, _mm_cvtepi32_ps(n))));   // floor: -1 where t < n
    const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(n));
    __m128 p = _mm_add_ps(_mm_set1_ps(0.0555041f), _mm_mul_ps(f, _mm_set1_ps(0.00961812f)));
    p = _mm_add_ps(_mm_set1_ps(0.2402265f), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(0.6931472f), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(f, p));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    const __m128 result = select(top, _mm_set1_ps(0x1p126f), _mm_mul_ps(p, scale));
    return _mm_and_ps(inRange, result);
}

inline __m128 fastLog2Lanes(__m128 a) noexcept {
    const __m128 valid = _mm_cmpgt_ps(a, _mm_set1_ps(1e-12f));
    const __m128i bits = _mm_castps_si128(a);
    const __m128 e = _mm_cvtepi32_ps(
        _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xFF)), _mm_set1_epi32(127)));
    const __m128 c = _mm_sub_ps(
        _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F800000))),
        _mm_set1_ps(1.0f));
    __m128 p = _mm_sub_ps(_mm_set1_ps(0.32118898f), _mm_mul_ps(_mm_set1_ps(0.08213072f), c));
    p = _mm_add_ps(_mm_set1_ps(-0.6777840f), _mm_mul_ps(c, p));
    p = _mm_add_ps(_mm_set1_ps(1.4387257f), _mm_mul_ps(c, p));
    p = _mm_add_ps(e, _mm_mul_ps(c, p));
    return select(valid, p, _mm_set1_ps(kFastLog2Floor));
}

inline __m128 fastPowLanes(__m128 a, __m128 b) noexcept {
    const __m128 positive = _mm_cmpgt_ps(a, _mm_setzero_ps());
    return _mm_and_ps(positive, fastExp2Lanes(_mm_mul_ps(fastLog2Lanes(a), b)));
}


// Natural logarithm of two positive, finite, normal doubles (the compressors' level over threshold).
// The classic reduction x = m 2^k with m in [sqrt(1/2), sqrt(2)), s = (m - 1) / (m + 1), and the
// minimax series of log((1 + s) / (1 - s)) in s^2; below one unit in the last place.
[[gnu::always_inline]] inline __m128d logLanes(__m128d x) noexcept {
    const __m128i bits = _mm_castpd_si128(x);
    // Exponents as two 32-bit integers in the low lanes; mantissas scaled into [1, 2).
    __m128i exponent = _mm_sub_epi32(_mm_shuffle_epi32(_mm_srli_epi64(bits, 52), _MM_SHUFFLE(3, 3, 2, 0)),
                                     _mm_set1_epi32(1023));
    __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                              _mm_set1_epi64x(0x3FF0000000000000LL)));
    const __m128d high = _mm_cmpgt_pd(m, _mm_set1_pd(1.4142135623730951));
    m = select(high, _mm_mul_pd(m, _mm_set1_pd(0.5)), m);
    __m128d k = _mm_cvtepi32_pd(exponent);
    k = _mm_add_pd(k, _mm_and_pd(high, _mm_set1_pd(1.0)));

    const __m128d f = _mm_sub_pd(m, _mm_set1_pd(1.0));
    const __m128d hfsq = _mm_mul_pd(_mm_set1_pd(0.5), _mm_mul_pd(f, f));
    const __m128d s = _mm_div_pd(f, _mm_add_pd(_mm_set1_pd(2.0), f));
    const __m128d z = _mm_mul_pd(s, s);
    const __m128d w = _mm_mul_pd(z, z);
    const auto c = [](double value) { return _mm_set1_pd(value); };
    const __m128d t1 = _mm_mul_pd(
        w, _mm_add_pd(c(3.999999999940941908e-01),
                      _mm_mul_pd(w, _mm_add_pd(c(2.222219843214978396e-01),
                                               _mm_mul_pd(w, c(1.531383769920937332e-01))))));
    const __m128d t2Inner =
        _mm_add_pd(c(2.857142874366239149e-01),
                   _mm_mul_pd(w, _mm_add_pd(c(1.818357216161805012e-01), _mm_mul_pd(w, c(1.479819860511658591e-01)))));
    const __m128d t2 = _mm_mul_pd(z, _mm_add_pd(c(6.666666666666735130e-01), _mm_mul_pd(w, t2Inner)));
    const __m128d r = _mm_add_pd(t1, t2);
    const __m128d ln2Hi = _mm_set1_pd(6.93147180369123816490e-01);
    const __m128d ln2Lo = _mm_set1_pd(1.90821492927058770002e-10);
    // k ln2_hi - ((hfsq - (s (hfsq + R) + k ln2_lo)) - f)
    const __m128d inner = _mm_add_pd(_mm_mul_pd(s, _mm_add_pd(hfsq, r)), _mm_mul_pd(k, ln2Lo));
    return _mm_sub_pd(_mm_mul_pd(k, ln2Hi), _mm_sub_pd(_mm_sub_pd(hfsq, inner), f));
}

// e^x for x in [-700, 700]: x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 split in two parts so that r is
// exact), e^r by its Taylor series to r^13 (truncation below 1e-17) in Estrin's scheme, whose short
// dependency chains keep the compressors' per-sample latency down, times 2^k built in the exponent bits.
[[gnu::always_inline]] inline __m128d expLanes(__m128d x) noexcept {
    const __m128d kd = _mm_cvtepi32_pd(_mm_cvtpd_epi32(_mm_mul_pd(x, _mm_set1_pd(1.4426950408889634))));
    const __m128i k = _mm_cvtpd_epi32(kd);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(kd, _mm_set1_pd(6.93147180369123816490e-01))),
                                 _mm_mul_pd(kd, _mm_set1_pd(1.90821492927058770002e-10)));
    const auto term = [r](double c0, double c1) { return _mm_add_pd(_mm_set1_pd(c0), _mm_mul_pd(r, _mm_set1_pd(c1))); };
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d r4 = _mm_mul_pd(r2, r2);
    const __m128d r8 = _mm_mul_pd(r4, r4);
    const __m128d a0 = term(1.0, 1.0), a1 = term(1.0 / 2, 1.0 / 6), a2 = term(1.0 / 24, 1.0 / 120),
                  a3 = term(1.0 / 720, 1.0 / 5040), a4 = term(1.0 / 40320, 1.0 / 362880),
                  a5 = term(1.0 / 3628800, 1.0 / 39916800), a6 = term(1.0 / 479001600, 1.0 / 6227020800);
    const __m128d b0 = _mm_add_pd(a0, _mm_mul_pd(a1, r2));
    const __m128d b1 = _mm_add_pd(a2, _mm_mul_pd(a3, r2));
    const __m128d b2 = _mm_add_pd(a4, _mm_mul_pd(a5, r2));
    const __m128d d0 = _mm_add_pd(b0, _mm_mul_pd(b1, r4));
    const __m128d d1 = _mm_add_pd(b2, _mm_mul_pd(a6, r4));
    const __m128d p = _mm_add_pd(d0, _mm_mul_pd(d1, r8));
    // 2^k: (k + 1023) in the exponent field of each 64-bit lane.
    const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
    const __m128i scaleBits = _mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52);
    return _mm_mul_pd(p, _mm_castsi128_pd(scaleBits));
}

// A CompressorLaw for each of two lanes, spread into vectors once per block.
struct CompressorLawLanes {
    __m128d rising;         // all ones in lanes on the program-dependent law
    __m128 power;           // all ones in (float) lanes on the classic power law
    bool anyPower = false;
    bool allPower = false;
    bool anyFixedDb = false;
    __m128d riseExponent, riseScale, inverseHi, inverseRatio;
    __m128 slopeF;

    CompressorLawLanes() noexcept = default;
    CompressorLawLanes(const CompressorLaw& lane0, const CompressorLaw& lane1) noexcept {
        const auto mask = [](bool on) { return on ? -1LL : 0LL; };
        rising = _mm_castsi128_pd(_mm_set_epi64x(mask(lane1.kind == CompressorLaw::Rising),
                                                 mask(lane0.kind == CompressorLaw::Rising)));
        power = _mm_castsi128_ps(_mm_set_epi32(0, 0, lane1.kind == CompressorLaw::Power ? -1 : 0,
                                               lane0.kind == CompressorLaw::Power ? -1 : 0));
        anyPower = lane0.kind == CompressorLaw::Power || lane1.kind == CompressorLaw::Power;
        allPower = lane0.kind == CompressorLaw::Power && lane1.kind == CompressorLaw::Power;
        anyFixedDb = lane0.kind != CompressorLaw::Rising || lane1.kind != CompressorLaw::Rising;
        riseExponent = _mm_set_pd(lane1.riseExponent, lane0.riseExponent);
        riseScale = _mm_set_pd(lane1.riseScale, lane0.riseScale);
        inverseHi = _mm_set_pd(lane1.inverseHi, lane0.inverseHi);
        inverseRatio = _mm_set_pd(1.0 / lane1.ratio, 1.0 / lane0.ratio);
        slopeF = _mm_set_ps(0.0f, 0.0f, lane1.slopeF, lane0.slopeF);
    }
};

// compressorGain of two lanes without a branch: 1 in a lane whose level is not above its threshold
// (inverseThreshold is 1 / threshold, worked out once per block). The laws in dB take the logarithm and
// exponential above (the same curve as the scalar function within a few units in the last place); the
// power law is the fast float power, as in the scalar function.
[[gnu::always_inline]] inline __m128d compressorGainLanes(__m128d level, __m128d threshold, __m128d inverseThreshold,
                                   const CompressorLawLanes& law) noexcept {
    constexpr double kLnToDb = 8.685889638065035;
    constexpr double kRiseSpanDb = 12.0;
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d zero = _mm_setzero_pd();
    const __m128d above = _mm_cmpgt_pd(level, threshold);
    if (law.allPower) {
        const __m128d ratio = _mm_div_pd(threshold, select(above, level, threshold));
        const __m128 power = fastPowLanes(_mm_cvtpd_ps(ratio), law.slopeF);
        return select(above, _mm_cvtps_pd(power), one);
    }
    // Lanes not above their threshold compute with level = threshold (0 dB over) and are replaced by 1.
    const __m128d q = _mm_max_pd(_mm_mul_pd(select(above, level, threshold), inverseThreshold), one);
    const __m128d overDb = _mm_max_pd(_mm_mul_pd(_mm_set1_pd(kLnToDb), logLanes(q)), zero);
    const __m128d spanDb = _mm_min_pd(overDb, _mm_set1_pd(kRiseSpanDb));
    const __m128d e = expLanes(_mm_mul_pd(spanDb, law.riseExponent));
    const __m128d y = _mm_add_pd(_mm_mul_pd(law.riseScale, _mm_sub_pd(e, one)),
                                 _mm_mul_pd(_mm_sub_pd(overDb, spanDb), law.inverseHi));
    __m128d reductionDb = _mm_sub_pd(overDb, y);
    if (law.anyFixedDb)
        reductionDb = select(law.rising, reductionDb, _mm_sub_pd(overDb, _mm_mul_pd(overDb, law.inverseRatio)));
    __m128 gain = fastExp2Lanes(_mm_mul_ps(_mm_cvtpd_ps(_mm_sub_pd(zero, reductionDb)), _mm_set1_ps(kDbToLog2)));
    if (law.anyPower)
        gain = select(law.power,
                      fastPowLanes(_mm_cvtpd_ps(_mm_div_pd(threshold, select(above, level, threshold))), law.slopeF),
                      gain);
    return select(above, _mm_cvtps_pd(gain), one);
}

} // namespace vantorel
