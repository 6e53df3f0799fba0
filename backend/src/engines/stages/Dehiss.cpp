#include "engines/stages/Dehiss.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamLock.h"
#include "engines/control/StageSetter.h"

#include "engines/dsp/DspLanes.h"
#include "engines/dsp/DspLanesAvx2.h"
#include "engines/dsp/DspLanesAvx512.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

// GCC 12's AVX-512 headers start their masked forms from an undefined vector and then warn that it may
// be used uninitialised; only AVX2 forms are used here, the warning is noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

namespace {

void restartBand(DehissState& s, int band) noexcept {
    for (int c = 0; c < 8; ++c) {
        s.envelope[band][c] = 0.0f;
        s.noiseFloor[band][c] = 1.0f;
    }
}

// Splits at rest, envelopes at 0 and floors at 1.0: the stage as engine start leaves it.
void restartAll(DehissState& s) noexcept {
    for (Biquad& split : s.splits) clearBiquadState(split);
    for (int b = 0; b < kDehissBandCount; ++b) restartBand(s, b);
}

constexpr int kSplits = kDehissBandCount - 1;

// What one block runs with, read once and spread over the lanes. The splits are one-pole sections
// (b2 = a2 = 0, so z2 stays 0): y = b0 x + z1, z1' = b1 x - a1 y, written as z1' = (b1 - a1 b0) x - a1 z1
// so that the recursion from frame to frame is one multiply and one subtract.
struct DehissLanes {
    __m128d b0[kSplits], c[kSplits], a1[kSplits];
    __m128d attack, attackRest, release, releaseRest, floorTrack, thresholdFactor;
    __m128d keepFlip, restFlip;   // attack ^ release and attackRest ^ releaseRest, bit by bit
    __m128 exponent, range;
    __m128d bandOn[kDehissBandCount];     // all ones where the band is switched on, both channel lanes
    __m128 pairOn[kDehissBandCount / 2];  // lanes (band 2k, ch a), (2k, ch b), (2k + 1, ch a), (2k + 1, ch b)
    int solo;                             // the soloed band, or -1
    bool soloHeard;                       // the soloed band is on (a band that is off solos as silence)
    bool widest;                          // the AVX2 path takes detectors and gains in AVX-512 vectors
};

inline __m128 loadPair(float lane0, float lane1) noexcept { return _mm_set_ps(0.0f, 0.0f, lane1, lane0); }

inline __m128d roundToFloat(__m128d v) noexcept { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }

constexpr int kPairs = kDehissBandCount / 2;

// The block runs in slices: the seven splits over every frame of the slice, then the detectors over the
// same frames, then the gains. Each gain's power is a long chain of dependent steps; alone in their loop,
// the chains of several frames overlap in the processor, where with the other steps between them they
// would not.
constexpr uint32_t kSlice = 64;

// The bands of one frame as the detectors read them: pair p (bands 2p and 2p + 1) in floats 4p to 4p + 3,
// lanes (band 2p, ch a), (2p, ch b), (2p + 1, ch a), (2p + 1, ch b).
using SliceBands = float[kSlice][2 * kDehissBandCount];

// Split l on the remainder split l - 1 left: band l of the frame, stored, and the remainder for split l + 1.
[[gnu::always_inline]] inline __m128 split(const DehissLanes& k, int l, __m128d& z, __m128 rest,
                                           float* frameBands) noexcept {
    const __m128d in = _mm_cvtps_pd(rest);
    const __m128d y = _mm_add_pd(_mm_mul_pd(k.b0[l], in), z);
    z = _mm_sub_pd(_mm_mul_pd(k.c[l], in), _mm_mul_pd(k.a1[l], z));
    const __m128 band = _mm_cvtpd_ps(y);
    _mm_storel_pi(reinterpret_cast<__m64*>(frameBands + 2 * l), band);
    return _mm_sub_ps(rest, band);
}

// Within a frame each split waits for the one before it: a frame's splits are one long chain. So the
// splits run as a wave: in step t, split l works on frame t - l with the remainder split l - 1 left in
// step t - 1, and the seven splits of one step depend on none of each other. Split l still sees its
// frames in order, with the same operations: the bands are those of frame-by-frame splitting.
// Splits first..last of step t, the last first, so that each takes its remainder before it is replaced.
template <int kFirst, int kLast>
[[gnu::always_inline]] inline void waveStep(__m128d (&z)[kSplits], __m128 (&carry)[kSplits], const DehissLanes& k,
                                            const float* x, std::ptrdiff_t offset, int t, SliceBands& bands) noexcept {
#pragma GCC unroll 8
    for (int l = kLast; l >= kFirst; --l) {
        const __m128 rest = l == 0 ? loadPair(x[0], x[offset]) : carry[l];
        const __m128 next = split(k, l, z[l], rest, bands[t - l]);
        if (l == kSplits - 1)
            _mm_storel_pi(reinterpret_cast<__m64*>(bands[t - l] + 2 * kSplits), next);   // the last band
        else
            carry[l + 1] = next;
    }
}

// The wave filling (steps 0 to 5: splits 0 to t) and draining (steps n to n + 5: splits t - n + 1 to 6).
template <int... kStep>
[[gnu::always_inline]] inline void fillWave(__m128d (&z)[kSplits], __m128 (&carry)[kSplits], const DehissLanes& k,
                                            const float* x, std::ptrdiff_t offset, std::size_t stride,
                                            SliceBands& bands, std::integer_sequence<int, kStep...>) noexcept {
    (waveStep<0, kStep>(z, carry, k, x + kStep * stride, offset, kStep, bands), ...);
}

template <int... kStep>
[[gnu::always_inline]] inline void drainWave(__m128d (&z)[kSplits], __m128 (&carry)[kSplits], const DehissLanes& k,
                                             int n, SliceBands& bands, std::integer_sequence<int, kStep...>) noexcept {
    (waveStep<kStep + 1, kSplits - 1>(z, carry, k, nullptr, 0, n + kStep, bands), ...);
}

// The splits of count frames for both channel lanes, into bands.
[[gnu::always_inline]] inline void splitSlice(__m128d (&z)[kSplits], const DehissLanes& k, const float* x,
                                              std::ptrdiff_t offset, std::size_t stride, uint32_t count,
                                              SliceBands& bands) noexcept {
    if (count < kSplits) {
        // Too few frames for the wave to fill: frame by frame.
        for (uint32_t f = 0; f < count; ++f, x += stride) {
            __m128 rest = loadPair(x[0], x[offset]);
            for (int l = 0; l < kSplits; ++l) rest = split(k, l, z[l], rest, bands[f]);
            _mm_storel_pi(reinterpret_cast<__m64*>(bands[f] + 2 * kSplits), rest);
        }
        return;
    }
    __m128 carry[kSplits];
    const int n = static_cast<int>(count);
    fillWave(z, carry, k, x, offset, stride, bands, std::make_integer_sequence<int, kSplits - 1>{});
    for (int t = kSplits - 1; t < n; ++t)
        waveStep<0, kSplits - 1>(z, carry, k, x + std::size_t(t) * stride, offset, t, bands);
    drainWave(z, carry, k, n, bands, std::make_integer_sequence<int, kSplits - 1>{});
}

// Channels j (lane 0) and second (lane 1) of the block; second == j runs channel j alone in both lanes.
// Per frame, each step a slice at a time: the seven splits for both channels side by side; the envelope,
// floor and level over threshold of every band in double, two channel lanes at a time (each value rounded
// to float where it is stored); the gains of two bands x two channels per float vector, the gained bands,
// their running minima and their sum, band 0 first.
template <bool kSolo, bool kAllOn>
void runPair(DehissState& s, const DehissLanes& k, float* samples, uint32_t frames, std::size_t stride, uint32_t j,
             uint32_t second, __m128 (&gainMin)[kDehissBandCount / 2]) noexcept {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(second) - static_cast<std::ptrdiff_t>(j);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128d levelFloor = _mm_set1_pd(1e-9);
    const __m128 one = _mm_set1_ps(1.0f);
    __m128d z[kSplits], env[kDehissBandCount], floor[kDehissBandCount];
    for (int l = 0; l < kSplits; ++l) z[l] = _mm_set_pd(s.splits[l].z1[second], s.splits[l].z1[j]);
    for (int b = 0; b < kDehissBandCount; ++b) {
        env[b] = _mm_set_pd(s.envelope[b][second], s.envelope[b][j]);
        floor[b] = _mm_set_pd(s.noiseFloor[b][second], s.noiseFloor[b][j]);
    }
    __m128 mins[kDehissBandCount / 2];
    for (int p = 0; p < kDehissBandCount / 2; ++p) mins[p] = gainMin[p];

    alignas(16) SliceBands bands;
    __m128 ratios[kSlice][kPairs];
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        float* x = samples + j + std::size_t(start) * stride;
        splitSlice(z, k, x, offset, stride, count, bands);
        for (uint32_t f = 0; f < count; ++f) {
            __m128 pairs[kPairs];
            for (int p = 0; p < kPairs; ++p) pairs[p] = _mm_load_ps(bands[f] + 4 * p);
            __m128 ratio[kDehissBandCount];
            for (int b = 0; b < kDehissBandCount; ++b) {
                const __m128 band = (b & 1) == 0 ? pairs[b / 2] : _mm_movehl_ps(pairs[b / 2], pairs[b / 2]);
                const __m128d a = _mm_and_pd(absMask, _mm_cvtps_pd(band));
                const __m128d rising = _mm_cmpge_pd(a, env[b]);
                // Either coefficient by its bits: the release one with the bits that differ flipped where rising.
                const __m128d rest = _mm_xor_pd(k.releaseRest, _mm_and_pd(rising, k.restFlip));
                const __m128d keep = _mm_xor_pd(k.release, _mm_and_pd(rising, k.keepFlip));
                const __m128d e = roundToFloat(_mm_add_pd(_mm_mul_pd(rest, a), _mm_mul_pd(keep, env[b])));
                // The floor rises slowly toward the envelope and falls to it at once.
                const __m128d tracked = _mm_add_pd(_mm_sub_pd(e, _mm_mul_pd(k.floorTrack, e)),
                                                   _mm_mul_pd(k.floorTrack, floor[b]));
                const __m128d fl = roundToFloat(select(_mm_cmpge_pd(e, floor[b]), tracked, e));
                if constexpr (kAllOn) {
                    env[b] = e;
                    floor[b] = fl;
                } else {
                    env[b] = select(k.bandOn[b], e, env[b]);
                    floor[b] = select(k.bandOn[b], fl, floor[b]);
                }
                // max() in this operand order reads the floor of 1e-9 for a NaN.
                const __m128d level = _mm_max_pd(e, levelFloor);
                const __m128d threshold = _mm_max_pd(_mm_mul_pd(fl, k.thresholdFactor), levelFloor);
                ratio[b] = _mm_cvtpd_ps(_mm_div_pd(level, threshold));
            }
            for (int p = 0; p < kPairs; ++p) ratios[f][p] = _mm_movelh_ps(ratio[2 * p], ratio[2 * p + 1]);
        }
        for (uint32_t f = 0; f < count; ++f, x += stride) {
            __m128 pairs[kPairs];
            for (int p = 0; p < kPairs; ++p) pairs[p] = _mm_load_ps(bands[f] + 4 * p);
            __m128 gained[kDehissBandCount / 2];
            for (int p = 0; p < kDehissBandCount / 2; ++p) {
                const __m128 q = ratios[f][p];
                // Below the threshold (a ratio under 1) the power is under 1; at or above it, 1 or more: the
                // limit at 1 gives the gain 1 there without a comparison (a ratio that rounds to 1 has the
                // power 1 exactly).
                __m128 gain = _mm_min_ps(_mm_max_ps(fastPowLanes(q, k.exponent), k.range), one);
                if constexpr (!kAllOn) gain = select(k.pairOn[p], gain, one);
                mins[p] = _mm_min_ps(gain, mins[p]);   // this operand order never takes a NaN
                gained[p] = _mm_mul_ps(pairs[p], gain);
            }

            __m128 out;
            if constexpr (kSolo) {
                const __m128 pair = gained[k.solo / 2];
                out = k.soloHeard ? ((k.solo & 1) == 0 ? pair : _mm_movehl_ps(pair, pair)) : _mm_setzero_ps();
            } else {
                out = _mm_add_ps(gained[0], _mm_movehl_ps(gained[0], gained[0]));
                for (int p = 1; p < kDehissBandCount / 2; ++p) {
                    out = _mm_add_ps(out, gained[p]);
                    out = _mm_add_ps(out, _mm_movehl_ps(gained[p], gained[p]));
                }
            }
            x[offset] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
            x[0] = _mm_cvtss_f32(out);
        }
    }

    // Lane 1 first: a channel alone keeps lane 0's values, which are the same.
    for (int l = 0; l < kSplits; ++l) {
        _mm_storeh_pd(&s.splits[l].z1[second], z[l]);
        _mm_storel_pd(&s.splits[l].z1[j], z[l]);
    }
    for (int b = 0; b < kDehissBandCount; ++b) {
        alignas(16) double lanes[2];
        _mm_store_pd(lanes, env[b]);
        s.envelope[b][second] = static_cast<float>(lanes[1]);
        s.envelope[b][j] = static_cast<float>(lanes[0]);
        _mm_store_pd(lanes, floor[b]);
        s.noiseFloor[b][second] = static_cast<float>(lanes[1]);
        s.noiseFloor[b][j] = static_cast<float>(lanes[0]);
    }
    for (int p = 0; p < kDehissBandCount / 2; ++p) gainMin[p] = mins[p];
}

// --- The same in four-double and eight-float vectors, where the processor has AVX2 ----------------------
// Two bands x two channels per double vector and four bands x two channels per float vector: half the
// operations of the SSE2 path for the same steps. Compiled for AVX2 without fused multiply-adds, so every
// lane rounds exactly as in the SSE2 path and both give the same samples bit for bit.

#define VANTOREL_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

VANTOREL_AVX2 __m256d roundToFloatWide(__m256d v) noexcept { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }

VANTOREL_AVX2 __m256 joinWide(__m128 low, __m128 high) noexcept {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Lambdas would not inherit the target, hence these small helpers.
VANTOREL_AVX2 __m256d spreadWide(__m128d sameInBothLanes) noexcept { return _mm256_set1_pd(_mm_cvtsd_f64(sameInBothLanes)); }

VANTOREL_AVX2 __m256d spreadMask(__m128d lowBand, __m128d highBand) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lowBand), highBand, 1);
}

// The gains of a slice with all eight bands x two channels in one sixteen-float vector, where the
// processor has AVX-512: lane for lane the steps of the gain loop below, in its lane order (ratios and
// bands of a frame are sixteen floats each), so both give the same samples bit for bit.
// GCC 12's AVX-512 headers start their masked forms from an undefined vector and then warn that it may
// be used uninitialised: noise here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Double forms that the compiler never fuses into multiply-adds (as mulWidest of DspLanesAvx512.h).
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d mulWidestPd(__m512d a, __m512d b) noexcept {
    return _mm512_mul_round_pd(a, b, _MM_FROUND_CUR_DIRECTION);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d addWidestPd(__m512d a, __m512d b) noexcept {
    return _mm512_add_round_pd(a, b, _MM_FROUND_CUR_DIRECTION);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d subWidestPd(__m512d a, __m512d b) noexcept {
    return _mm512_sub_round_pd(a, b, _MM_FROUND_CUR_DIRECTION);
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d roundToFloatWidest(__m512d v) noexcept {
    return _mm512_cvtps_pd(_mm512_cvtpd_ps(v));
}

// The detectors of a slice with four bands x two channels per eight-double vector, where the processor
// has AVX-512: lane for lane the steps of the detector loop below, in its lane order (env and floor hold
// its four vectors one after another), so both give the same envelopes, floors and ratios bit for bit.
template <bool kAllOn>
[[gnu::target("avx512f")]] void detectSliceAvx512(const DehissLanes& k, const SliceBands& bands, uint32_t count,
                                                  __m128 (*ratios)[kPairs], double (&envelopes)[16],
                                                  double (&floors)[16]) noexcept {
    const __m512d levelFloor = _mm512_set1_pd(1e-9);
    const __m512d attack = _mm512_set1_pd(_mm_cvtsd_f64(k.attack));
    const __m512d attackRest = _mm512_set1_pd(_mm_cvtsd_f64(k.attackRest));
    const __m512d release = _mm512_set1_pd(_mm_cvtsd_f64(k.release));
    const __m512d releaseRest = _mm512_set1_pd(_mm_cvtsd_f64(k.releaseRest));
    const __m512d floorTrack = _mm512_set1_pd(_mm_cvtsd_f64(k.floorTrack));
    const __m512d thresholdFactor = _mm512_set1_pd(_mm_cvtsd_f64(k.thresholdFactor));
    __mmask8 on[2];
    __m512d env[2], floor[2];
    for (int h = 0; h < 2; ++h) {
        on[h] = _mm512_cmp_epi64_mask(_mm512_castpd_si512(_mm512_loadu_pd(&k.bandOn[4 * h])), _mm512_setzero_si512(),
                                      _MM_CMPINT_NE);
        env[h] = _mm512_loadu_pd(envelopes + 8 * h);
        floor[h] = _mm512_loadu_pd(floors + 8 * h);
    }
    for (uint32_t f = 0; f < count; ++f) {
        float* ratio = reinterpret_cast<float*>(ratios[f]);
        for (int h = 0; h < 2; ++h) {
            const __m512d a = _mm512_abs_pd(_mm512_cvtps_pd(_mm256_loadu_ps(bands[f] + 8 * h)));
            const __mmask8 rising = _mm512_cmp_pd_mask(a, env[h], _CMP_GE_OQ);
            const __m512d restCoefficient = _mm512_mask_blend_pd(rising, releaseRest, attackRest);
            const __m512d keepCoefficient = _mm512_mask_blend_pd(rising, release, attack);
            const __m512d e = roundToFloatWidest(
                addWidestPd(mulWidestPd(restCoefficient, a), mulWidestPd(keepCoefficient, env[h])));
            const __m512d tracked =
                addWidestPd(subWidestPd(e, mulWidestPd(floorTrack, e)), mulWidestPd(floorTrack, floor[h]));
            const __mmask8 rises = _mm512_cmp_pd_mask(e, floor[h], _CMP_GE_OQ);
            const __m512d fl = roundToFloatWidest(_mm512_mask_blend_pd(rises, e, tracked));
            if constexpr (kAllOn) {
                env[h] = e;
                floor[h] = fl;
            } else {
                env[h] = _mm512_mask_blend_pd(on[h], env[h], e);
                floor[h] = _mm512_mask_blend_pd(on[h], floor[h], fl);
            }
            const __m512d level = _mm512_max_pd(e, levelFloor);
            const __m512d threshold = _mm512_max_pd(mulWidestPd(fl, thresholdFactor), levelFloor);
            _mm256_storeu_ps(ratio + 8 * h, _mm512_cvtpd_ps(_mm512_div_pd(level, threshold)));
        }
    }
    for (int h = 0; h < 2; ++h) {
        _mm512_storeu_pd(envelopes + 8 * h, env[h]);
        _mm512_storeu_pd(floors + 8 * h, floor[h]);
    }
}

template <bool kSolo, bool kAllOn>
[[gnu::target("avx512f")]] void gainSliceAvx512(const DehissLanes& k, const __m128 (*ratios)[kPairs],
                                                const SliceBands& bands, uint32_t count, float* x,
                                                std::size_t stride, std::ptrdiff_t offset,
                                                float (&gainMin)[2 * kDehissBandCount]) noexcept {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 exponent = _mm512_broadcast_f32x4(k.exponent);
    const __m512 range = _mm512_broadcast_f32x4(k.range);
    const __mmask16 on = _mm512_cmp_epi32_mask(_mm512_castps_si512(_mm512_loadu_ps(k.pairOn)),
                                               _mm512_setzero_si512(), _MM_CMPINT_NE);
    __m512 mins = _mm512_loadu_ps(gainMin);
    for (uint32_t f = 0; f < count; ++f, x += stride) {
        const __m512 q = _mm512_loadu_ps(ratios[f]);
        __m512 gain = _mm512_min_ps(_mm512_max_ps(fastPowWidest(q, exponent), range), one);
        if constexpr (!kAllOn) gain = _mm512_mask_blend_ps(on, one, gain);
        mins = _mm512_min_ps(gain, mins);
        const __m512 product = mulWidest(_mm512_loadu_ps(bands[f]), gain);
        __m128 gained[kPairs];
        gained[0] = _mm512_castps512_ps128(product);
        gained[1] = _mm512_extractf32x4_ps(product, 1);
        gained[2] = _mm512_extractf32x4_ps(product, 2);
        gained[3] = _mm512_extractf32x4_ps(product, 3);

        __m128 out;
        if constexpr (kSolo) {
            const __m128 pair = gained[k.solo / 2];
            out = k.soloHeard ? ((k.solo & 1) == 0 ? pair : _mm_movehl_ps(pair, pair)) : _mm_setzero_ps();
        } else {
            out = _mm_add_ps(gained[0], _mm_movehl_ps(gained[0], gained[0]));
            for (int p = 1; p < kPairs; ++p) {
                out = _mm_add_ps(out, gained[p]);
                out = _mm_add_ps(out, _mm_movehl_ps(gained[p], gained[p]));
            }
        }
        x[offset] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
        x[0] = _mm_cvtss_f32(out);
    }
    _mm512_storeu_ps(gainMin, mins);
}
#pragma GCC diagnostic pop

template <bool kSolo, bool kAllOn>
[[gnu::target("avx2")]] void runPairAvx2(DehissState& s, const DehissLanes& k, float* samples, uint32_t frames,
                                         std::size_t stride, uint32_t j, uint32_t second,
                                         __m128 (&gainMin)[kDehissBandCount / 2]) noexcept {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(second) - static_cast<std::ptrdiff_t>(j);
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d levelFloor = _mm256_set1_pd(1e-9);
    const __m256 one = _mm256_set1_ps(1.0f);
    // The block's values, from the lanes of the SSE2 set (each holds one value in both lanes).
    const __m256d releaseRest = spreadWide(k.releaseRest);
    const __m256d release = spreadWide(k.release);
    const __m256d restFlip = _mm256_xor_pd(spreadWide(k.attackRest), releaseRest);
    const __m256d keepFlip = _mm256_xor_pd(spreadWide(k.attack), release);
    const __m256d floorTrack = spreadWide(k.floorTrack);
    const __m256d thresholdFactor = spreadWide(k.thresholdFactor);
    const __m256 exponent = joinWide(k.exponent, k.exponent);
    const __m256 range = joinWide(k.range, k.range);
    __m256d bandOn[kPairs];
    __m256 halfOn[2];
    for (int p = 0; p < kPairs; ++p) bandOn[p] = spreadMask(k.bandOn[2 * p], k.bandOn[2 * p + 1]);
    for (int h = 0; h < 2; ++h) halfOn[h] = joinWide(k.pairOn[2 * h], k.pairOn[2 * h + 1]);

    __m128d z[kSplits];
    __m256d env[kPairs], floor[kPairs];
    for (int l = 0; l < kSplits; ++l) z[l] = _mm_set_pd(s.splits[l].z1[second], s.splits[l].z1[j]);
    for (int p = 0; p < kPairs; ++p) {
        env[p] = _mm256_set_pd(s.envelope[2 * p + 1][second], s.envelope[2 * p + 1][j], s.envelope[2 * p][second],
                               s.envelope[2 * p][j]);
        floor[p] = _mm256_set_pd(s.noiseFloor[2 * p + 1][second], s.noiseFloor[2 * p + 1][j],
                                 s.noiseFloor[2 * p][second], s.noiseFloor[2 * p][j]);
    }
    __m256 mins[2] = {joinWide(gainMin[0], gainMin[1]), joinWide(gainMin[2], gainMin[3])};

    alignas(16) SliceBands bands;
    __m128 ratios[kSlice][kPairs];
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        float* x = samples + j + std::size_t(start) * stride;
        splitSlice(z, k, x, offset, stride, count, bands);
        if (k.widest) {
            alignas(32) double envelopes[16], floors[16];
            for (int p = 0; p < kPairs; ++p) {
                _mm256_store_pd(envelopes + 4 * p, env[p]);
                _mm256_store_pd(floors + 4 * p, floor[p]);
            }
            detectSliceAvx512<kAllOn>(k, bands, count, ratios, envelopes, floors);
            for (int p = 0; p < kPairs; ++p) {
                env[p] = _mm256_load_pd(envelopes + 4 * p);
                floor[p] = _mm256_load_pd(floors + 4 * p);
            }
        }
        for (uint32_t f = 0; f < (k.widest ? 0 : count); ++f) {
            __m128 pairs[kPairs];
            for (int p = 0; p < kPairs; ++p) pairs[p] = _mm_load_ps(bands[f] + 4 * p);
            for (int p = 0; p < kPairs; ++p) {
                const __m256d a = _mm256_and_pd(absMask, _mm256_cvtps_pd(pairs[p]));
                const __m256d rising = _mm256_cmp_pd(a, env[p], _CMP_GE_OQ);
                const __m256d restCoefficient = _mm256_xor_pd(releaseRest, _mm256_and_pd(rising, restFlip));
                const __m256d keepCoefficient = _mm256_xor_pd(release, _mm256_and_pd(rising, keepFlip));
                const __m256d e = roundToFloatWide(
                    _mm256_add_pd(_mm256_mul_pd(restCoefficient, a), _mm256_mul_pd(keepCoefficient, env[p])));
                const __m256d tracked = _mm256_add_pd(_mm256_sub_pd(e, _mm256_mul_pd(floorTrack, e)),
                                                      _mm256_mul_pd(floorTrack, floor[p]));
                const __m256d fl =
                    roundToFloatWide(_mm256_blendv_pd(e, tracked, _mm256_cmp_pd(e, floor[p], _CMP_GE_OQ)));
                if constexpr (kAllOn) {
                    env[p] = e;
                    floor[p] = fl;
                } else {
                    env[p] = _mm256_blendv_pd(env[p], e, bandOn[p]);
                    floor[p] = _mm256_blendv_pd(floor[p], fl, bandOn[p]);
                }
                const __m256d level = _mm256_max_pd(e, levelFloor);
                const __m256d threshold = _mm256_max_pd(_mm256_mul_pd(fl, thresholdFactor), levelFloor);
                ratios[f][p] = _mm256_cvtpd_ps(_mm256_div_pd(level, threshold));
            }
        }
        if (k.widest) {
            alignas(32) float minLanes[2 * kDehissBandCount];
            _mm256_store_ps(minLanes, mins[0]);
            _mm256_store_ps(minLanes + kDehissBandCount, mins[1]);
            gainSliceAvx512<kSolo, kAllOn>(k, ratios, bands, count, x, stride, offset, minLanes);
            mins[0] = _mm256_load_ps(minLanes);
            mins[1] = _mm256_load_ps(minLanes + kDehissBandCount);
            continue;
        }
        for (uint32_t f = 0; f < count; ++f, x += stride) {
            __m128 pairs[kPairs];
            for (int p = 0; p < kPairs; ++p) pairs[p] = _mm_load_ps(bands[f] + 4 * p);
            __m128 gained[kPairs];
            for (int h = 0; h < 2; ++h) {
                const __m256 q = joinWide(ratios[f][2 * h], ratios[f][2 * h + 1]);
                __m256 gain = _mm256_min_ps(_mm256_max_ps(fastPowWide(q, exponent), range), one);
                if constexpr (!kAllOn) gain = _mm256_blendv_ps(one, gain, halfOn[h]);
                mins[h] = _mm256_min_ps(gain, mins[h]);
                const __m256 product = _mm256_mul_ps(joinWide(pairs[2 * h], pairs[2 * h + 1]), gain);
                gained[2 * h] = _mm256_castps256_ps128(product);
                gained[2 * h + 1] = _mm256_extractf128_ps(product, 1);
            }

            __m128 out;
            if constexpr (kSolo) {
                const __m128 pair = gained[k.solo / 2];
                out = k.soloHeard ? ((k.solo & 1) == 0 ? pair : _mm_movehl_ps(pair, pair)) : _mm_setzero_ps();
            } else {
                out = _mm_add_ps(gained[0], _mm_movehl_ps(gained[0], gained[0]));
                for (int p = 1; p < kPairs; ++p) {
                    out = _mm_add_ps(out, gained[p]);
                    out = _mm_add_ps(out, _mm_movehl_ps(gained[p], gained[p]));
                }
            }
            x[offset] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
            x[0] = _mm_cvtss_f32(out);
        }
    }

    for (int l = 0; l < kSplits; ++l) {
        _mm_storeh_pd(&s.splits[l].z1[second], z[l]);
        _mm_storel_pd(&s.splits[l].z1[j], z[l]);
    }
    for (int p = 0; p < kPairs; ++p) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, env[p]);
        for (int half = 0; half < 2; ++half) {
            s.envelope[2 * p + half][second] = static_cast<float>(lanes[2 * half + 1]);
            s.envelope[2 * p + half][j] = static_cast<float>(lanes[2 * half]);
        }
        _mm256_store_pd(lanes, floor[p]);
        for (int half = 0; half < 2; ++half) {
            s.noiseFloor[2 * p + half][second] = static_cast<float>(lanes[2 * half + 1]);
            s.noiseFloor[2 * p + half][j] = static_cast<float>(lanes[2 * half]);
        }
    }
    for (int h = 0; h < 2; ++h) {
        gainMin[2 * h] = _mm256_castps256_ps128(mins[h]);
        gainMin[2 * h + 1] = _mm256_extractf128_ps(mins[h], 1);
    }
}

#undef VANTOREL_AVX2

// The de-hisser sits in the restoration head and takes the input as it comes: its memories share the
// head's bound.
bool memoriesRanAway(const DehissState& s, uint32_t channels) noexcept {
    bool ranAway = false;
    for (const Biquad& split : s.splits) ranAway |= sectionRunaway(split, channels, kLargestHeadMemory);
    for (int b = 0; b < kDehissBandCount; ++b)
        ranAway |= anyRunaway(s.envelope[b], channels, kLargestHeadMemory) |
                   anyRunaway(s.noiseFloor[b], channels, kLargestHeadMemory);
    return ranAway;
}

} // namespace

void designDehiss(DehissState& s, const DehissParams& p, double rate) noexcept {
    relaxedStore(s.attack, timeCoefficient(relaxedLoad(p.attack_ms), rate));
    relaxedStore(s.release, timeCoefficient(relaxedLoad(p.release_ms), rate));
    relaxedStore(s.floorTrack, timeCoefficient(relaxedLoad(p.floor_track_ms), rate));
    relaxedStore(s.thresholdFactor, dbToLinear(relaxedLoad(p.threshold_offset_db)));
    relaxedStore(s.rangeFactor, dbToLinear(relaxedLoad(p.range_db)));
    // A ratio of exactly 1 would give the exponent 0 and a power of 1 everywhere: kept just above.
    relaxedStore(s.exponent, std::max(relaxedLoad(p.ratio), 1.0001) - 1.0);
}

void designDehissCrossover(std::array<Biquad, kDehissBandCount - 1>& splits, const DehissParams& p,
                           double rate) noexcept {
    const double top = 0.45 * rate;
    for (int i = 0; i < kSplits; ++i) {
        const double below = std::clamp(relaxedLoad(p.bands[i].freq), 20.0, top);
        const double above = std::clamp(relaxedLoad(p.bands[i + 1].freq), 20.0, top);
        // The geometric mean: the split lies as many octaves above one band as below the next.
        designOnePoleLowpass(splits[i], rate, std::clamp(std::sqrt(below * above), 20.0, top));
    }
}

bool dehissAvx2Supported() noexcept { return __builtin_cpu_supports("avx2"); }

bool dehissAvx512Supported() noexcept { return __builtin_cpu_supports("avx512f"); }

bool dehissBlock(DehissState& s, const StageBlock& block, DehissPath path) noexcept {
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    if (processed == 0 || block.samples == nullptr) return false;
    DehissLanes k;
    for (int l = 0; l < kSplits; ++l) {
        const Biquad::Coefficients c = s.splits[l].coefficients();
        k.b0[l] = _mm_set1_pd(c.b0);
        k.c[l] = _mm_set1_pd(c.b1 - c.a1 * c.b0);
        k.a1[l] = _mm_set1_pd(c.a1);
    }
    const double attack = relaxedLoad(s.attack);
    const double release = relaxedLoad(s.release);
    k.attack = _mm_set1_pd(attack);
    k.attackRest = _mm_set1_pd(1.0 - attack);
    k.release = _mm_set1_pd(release);
    k.releaseRest = _mm_set1_pd(1.0 - release);
    k.keepFlip = _mm_xor_pd(k.attack, k.release);
    k.restFlip = _mm_xor_pd(k.attackRest, k.releaseRest);
    k.floorTrack = _mm_set1_pd(relaxedLoad(s.floorTrack));
    k.thresholdFactor = _mm_set1_pd(relaxedLoad(s.thresholdFactor));
    k.exponent = _mm_set1_ps(static_cast<float>(relaxedLoad(s.exponent)));
    k.range = _mm_set1_ps(static_cast<float>(relaxedLoad(s.rangeFactor)));
    bool on[kDehissBandCount];
    bool allOn = true;
    for (int b = 0; b < kDehissBandCount; ++b) {
        on[b] = relaxedLoad(s.bandEnabledMirror[b]) != 0;
        allOn = allOn && on[b];
        k.bandOn[b] = _mm_castsi128_pd(_mm_set1_epi64x(on[b] ? -1 : 0));
    }
    for (int p = 0; p < kDehissBandCount / 2; ++p) {
        const int lo = on[2 * p] ? -1 : 0;
        const int hi = on[2 * p + 1] ? -1 : 0;
        k.pairOn[p] = _mm_castsi128_ps(_mm_set_epi32(hi, hi, lo, lo));
    }
    // Read once: a solo request takes effect from the next block.
    const int32_t solo = std::atomic_ref<int32_t>(s.soloBand).load(std::memory_order_relaxed);
    k.solo = solo >= 0 && solo < kDehissBandCount ? solo : -1;
    k.soloHeard = k.solo >= 0 && on[k.solo];

    using Run = void (*)(DehissState&, const DehissLanes&, float*, uint32_t, std::size_t, uint32_t, uint32_t,
                         __m128(&)[kDehissBandCount / 2]) noexcept;
    // The processor decides, so every block of the process takes the same path.
    const bool wide = path != DehissPath::Sse2 && dehissAvx2Supported();
    k.widest = wide && path == DehissPath::Fastest && dehissAvx512Supported();
    const Run run = wide ? (k.solo >= 0 ? (allOn ? &runPairAvx2<true, true> : &runPairAvx2<true, false>)
                                        : (allOn ? &runPairAvx2<false, true> : &runPairAvx2<false, false>))
                         : (k.solo >= 0 ? (allOn ? &runPair<true, true> : &runPair<true, false>)
                                        : (allOn ? &runPair<false, true> : &runPair<false, false>));
    __m128 gainMin[kDehissBandCount / 2];
    for (int p = 0; p < kDehissBandCount / 2; ++p) gainMin[p] = _mm_set1_ps(1.0f);
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2) run(s, k, block.samples, block.frames, block.channels, j, j + 1, gainMin);
    if (j < processed) run(s, k, block.samples, block.frames, block.channels, j, j, gainMin);

    for (int p = 0; p < kDehissBandCount / 2; ++p) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, gainMin[p]);
        s.blockGainMin[2 * p] = std::min({s.blockGainMin[2 * p], lanes[0], lanes[1]});
        s.blockGainMin[2 * p + 1] = std::min({s.blockGainMin[2 * p + 1], lanes[2], lanes[3]});
    }

    // One NaN or infinity would otherwise stay in the splits, envelopes and floors until the next start and
    // keep the programme non-finite, and a floor far beyond full scale would hold every band down for
    // seconds: the whole stage starts again, and its meters take nothing from it.
    if (!memoriesRanAway(s, processed)) return false;
    restartAll(s);
    s.blockGainMin.fill(1.0f);
    return true;
}

void startDehiss(DspState& state, const EngineConfig& config, const StageStart& start) {
    DehissState& s = state.dehiss;
    const DehissParams& p = config.dehiss;
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    for (int b = 0; b < kDehissBandCount; ++b) {
        relaxedStore(s.bandEnabledMirror[b], uint8_t{p.bands[b].enabled});
        std::atomic_ref<float>(s.dehissGain[b]).store(1.0f, std::memory_order_relaxed);
        s.blockGainMin[b] = 1.0f;
    }
    restartAll(s);
    designDehissCrossover(s.splits, p, start.sampleRate);
    designDehiss(s, p, start.sampleRate);
    s.clearMemories.discard();
    for (StageRequest& request : s.bandRestart) request.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, std::string("VantorelEngine: De-Hisser disabled"));
        return;
    }
    std::string freqs;
    for (const DehissBand& band : p.bands) {
        if (!freqs.empty()) freqs += '/';
        freqs += std::to_string(static_cast<long long>(band.freq));
    }
    poco_information(log, Poco::format("VantorelEngine: De-Hisser active, 8 bands @ %s Hz, threshold=floor+%.1f dB, "
                                       "ratio=%.1f:1, atk=%.1f / rel=%.0f ms, floor-track=%.0f ms, range=%.1f dB",
                                       freqs, p.threshold_offset_db, p.ratio, p.attack_ms, p.release_ms,
                                       p.floor_track_ms, p.range_db));
}

void serviceDehissRequests(DspState& state, const EngineConfig&) noexcept {
    DehissState& s = state.dehiss;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeDehiss])) restartAll(s);
    for (int b = 0; b < kDehissBandCount; ++b)
        if (s.bandRestart[b].take()) restartBand(s, b);
}

namespace {

enum DehissBandEffect { kBandFreq, kBandQ, kBandSwitch };

constexpr std::array kKeys{
    realKey<DehissParams>("threshold_offset_db", &DehissParams::threshold_offset_db, 0.0, 24.0),
    realKey<DehissParams>("ratio", &DehissParams::ratio, 1.0, 20.0),
    realKey<DehissParams>("attack_ms", &DehissParams::attack_ms, 0.05, 200.0),
    realKey<DehissParams>("release_ms", &DehissParams::release_ms, 1.0, 5000.0),
    realKey<DehissParams>("floor_track_ms", &DehissParams::floor_track_ms, 100.0, 30000.0),
    realKey<DehissParams>("range_db", &DehissParams::range_db, -40.0, 0.0),
};

constexpr std::array kBandKeys{
    realKey<DehissBand>("freq", &DehissBand::freq, fixedLimit(20.0), rateLimit(0.45), kBandFreq),
    realKey<DehissBand>("q", &DehissBand::q, 0.1, 10.0, kBandQ),
    switchKey<DehissBand>("enabled", &DehissBand::enabled, kBandSwitch),
};

// Design hook, while audio runs: the six expander coefficients are recomputed; envelopes and floors
// stay.
void dehissParamChanged(const StageSetter& setter, int) {
    designDehiss(setter.state.dehiss, setter.config.dehiss, setter.sampleRate);
}

// Design hook, while audio runs: the seven crossover splits are recomputed from the band frequencies;
// memories stay.
void dehissCrossoverChanged(const StageSetter& setter) {
    designDehissCrossover(setter.state.dehiss.splits, setter.config.dehiss, setter.sampleRate);
}

// Action hook, while audio runs, after a band's switch was stored and mirrored: the band's envelopes
// restart at 0 and its floors at 1.0. They belong to the audio thread, which does it before its next block.
void dehissBandSwitched(const StageSetter& setter, int32_t band) { setter.state.dehiss.bandRestart[band].post(); }

} // namespace

std::span<const ParamKey<DehissParams>> dehissParamKeys() noexcept { return kKeys; }

void applyDehissParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DehissParams>* entry = findParamKey(dehissParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.dehiss, *entry, value, setter.sampleRate);
    if (setter.running) dehissParamChanged(setter, entry->effect);
}

std::span<const ParamKey<DehissBand>> dehissBandKeys() noexcept { return kBandKeys; }

void applyDehissBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<DehissBand>* entry = findParamKey(dehissBandKeys(), key);
    if (entry == nullptr) return;
    DehissParams& params = setter.config.dehiss;
    const double limit = 0.45 * setter.sampleRate;
    switch (entry->effect) {
    case kBandFreq: {
        // The band frequencies place a crossover: the neighbours are pushed so that adjacent bands stay
        // at least a factor 1.05 apart.
        std::array<double, kDehissBandCount> freqs{};
        for (int i = 0; i < kDehissBandCount; ++i) freqs[i] = params.bands[i].freq;
        setCrossoverSplit(freqs.data(), band, clampParam(value, 20.0, limit), limit);
        for (int i = 0; i < kDehissBandCount; ++i) relaxedStore(params.bands[i].freq, freqs[i]);
        if (setter.running) dehissCrossoverChanged(setter);
        break;
    }
    case kBandQ:
        storeParam(params.bands[band], *entry, value, setter.sampleRate);
        // A preset application runs under a lock already held and sets q on every band: stay quiet then.
        if (!paramsHeld) {
            poco_information(Poco::Logger::get("vantorel.engine"),
                             "dehiss.q ignored -- the bands are a crossover now, not band-passes");
        }
        break;
    case kBandSwitch: {
        const bool before = params.bands[band].enabled;
        storeParam(params.bands[band], *entry, value, setter.sampleRate);
        if (setter.running) {
            const bool on = params.bands[band].enabled;
            uint8_t& mirror = setter.state.dehiss.bandEnabledMirror[band];
            const bool mirrored = relaxedLoad(mirror) != 0;
            relaxedStore(mirror, uint8_t{on});
            // Only a real switch restarts the band: a preset or bank applying every key gives most bands
            // the value they already have.
            if (on != before || on != mirrored) dehissBandSwitched(setter, band);
        }
        break;
    }
    }
}

void dehissSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.dehiss.clearMemories.post();
}

} // namespace vantorel
