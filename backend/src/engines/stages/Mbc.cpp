#include "engines/stages/Mbc.h"

// GCC 12's AVX headers start some forms from an undefined vector and then warn that it may be used
// uninitialised; nothing here reads such a lane. First, so that the lanes headers below find it included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/CompressorGainSlice.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/DspLanes.h"
#include "engines/dsp/DspLanesAvx2.h"
#include "engines/dsp/DspLanesAvx512.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vantorel {

namespace {

constexpr char kModeLetters[] = {'P', 'R', 'A'};

void clearBand(MbcState& s, int band) noexcept {
    for (unsigned c = 0; c < kMaxStageChannels; ++c) {
        s.peakEnvelope[band][c] = 0.0f;
        s.meanSquare[band][c] = 0.0f;
    }
}

// Whether a split memory, a peak envelope or a mean square of the bands in use ran away.
bool memoriesRanAway(const MbcState& s, int bands, uint32_t channels) noexcept {
    bool ranAway = false;
    for (const Biquad& split : s.splits) ranAway |= sectionRunaway(split, channels, kLargestSignalMemory);
    for (int m = 0; m < bands; ++m) {
        ranAway |= anyRunaway(s.peakEnvelope[m], channels, kLargestDetectorLevel);
        ranAway |= anyRunaway(s.meanSquare[m], channels, kLargestDetectorPower);
    }
    return ranAway;
}

} // namespace

int32_t mbcBandCount(int32_t bandCount) noexcept {
    return std::clamp<int32_t>(bandCount, 3, kMbcMaxBands);
}

void designMbcCrossover(MbcState& s, const MbcParams& p, double rate) noexcept {
    const int32_t n = mbcBandCount(relaxedLoad(p.band_count));
    for (int i = 0; i < kMbcSplitCount; ++i) {
        if (i < n - 1)
            designOnePoleLowpass(s.splits[i], rate, std::clamp(relaxedLoad(p.splits[i]), 20.0, 0.45 * rate));
        else
            setBiquadIdentity(s.splits[i]);
    }
}

void designMbcBand(MbcState& s, const MbcParams& p, int32_t band, double rate) noexcept {
    const MbcBand& b = p.bands[band];
    const double density = std::clamp(relaxedLoad(p.density), 0.0, 1.0);
    const double attackMs = relaxedLoad(b.attack_ms);
    const double releaseMs = relaxedLoad(b.release_ms);
    relaxedStore(s.attack[band], timeCoefficient(attackMs, rate));
    relaxedStore(s.release[band], timeCoefficient(releaseMs, rate));
    relaxedStore(s.attackAuto[band], timeCoefficient(0.3 * attackMs, rate));
    relaxedStore(s.releaseAuto[band], timeCoefficient(0.5 * releaseMs, rate));
    // Density lowers every threshold by up to 20 dB and makes up what that takes away at the ratio's slope.
    relaxedStore(s.threshold[band], dbToLinear(relaxedLoad(b.threshold_db) - 20.0 * density));
    const double ratio = std::max(relaxedLoad(b.ratio), 1.0001);
    const double slope = (ratio - 1.0) / ratio;
    relaxedStore(s.slope[band], slope);
    relaxedStore(s.makeup[band], dbToLinear(relaxedLoad(b.makeup_db) + 20.0 * slope * density));
    storeCompressorLaw(s.law[band], designCompressorLaw(slope, std::clamp(relaxedLoad(p.prog), 0.0, 1.0)));
}

namespace {

// What a block of the stage runs with, read once: coefficients, switches, solo and the meters' start.
struct MbcBlock {
    int n = 0;
    Biquad::Coefficients split[kMbcSplitCount];
    bool on[kMbcMaxBands];
    bool audible[kMbcMaxBands];
    int mode[kMbcMaxBands];
    double attack[kMbcMaxBands], release[kMbcMaxBands], attackAuto[kMbcMaxBands], releaseAuto[kMbcMaxBands];
    double threshold[kMbcMaxBands], makeup[kMbcMaxBands];
    CompressorLaw law[kMbcMaxBands];
    CompressorLawLanes lawLanes[kMbcMaxBands];   // each band's law in both lanes
    double inverseThreshold[kMbcMaxBands];
    int active[kMbcMaxBands];      // the bands that are on, in order
    int activeCount = 0;
    bool fixedRatio = true;   // every band on the classic power law
    double c = 0.0;       // mean-square coefficient
    float levelMax[kMbcMaxBands];
    float gainMin[kMbcMaxBands];
};

// --- Channels two at a time ----------------------------------------------------------------------------
// Channels j and j + 1 in the two lanes of SSE2 vectors (doubles in __m128d, floats in the low two lanes
// of __m128). A channel left over runs alone in both lanes, so it comes out bit for bit as it would in a
// pair: lanes never mix, and every step is the same whatever the other lane holds.

inline __m128 loadPair(float lane0, float lane1) noexcept { return _mm_set_ps(0.0f, 0.0f, lane1, lane0); }
inline float lane0(__m128 v) noexcept { return _mm_cvtss_f32(v); }
inline float lane1(__m128 v) noexcept { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1)); }

// The block in slices: per frame the split and the detectors (recursions from frame to frame), then each
// band's gains over the whole slice (they do not depend on each other, so many frames' logarithms and
// exponentials overlap), then per frame the bands back together.
constexpr uint32_t kMbcSlice = 32;

struct MbcSlice {
    __m128 band[kMbcMaxBands][kMbcSlice];
    __m128d level[kMbcMaxBands][kMbcSlice];
    __m128d gain[kMbcMaxBands][kMbcSlice];
};

// The detectors' recursions and their states between slices, channel j in lane 0 and the second in lane 1
// of each band's vector (the upper lanes are spare).
struct MbcDetectors {
    __m128 peak[kMbcMaxBands], ms[kMbcMaxBands], levelMax[kMbcMaxBands];
};

// --- Two bands at a time: AVX2 -----------------------------------------------------------------------------
// On a processor with AVX2 the detectors and the fixed-ratio gains take two bands of both channels in one
// vector (four doubles, or eight floats for four bands' gains): the same operations in the same order as
// the SSE2 steps, lane by lane and without fused multiply-adds (the file is built without contraction),
// so every value is bit for bit what the SSE2 steps give. The choice is the processor's (mbcStage).

#define VANTOREL_MBC_WIDE [[gnu::target("avx2"), gnu::always_inline]] inline

// Two bands' values of one frame, band m0 in the lower half and m1 in the upper.
VANTOREL_MBC_WIDE __m256d pairOfBands(__m128d m0, __m128d m1) noexcept { return _mm256_set_m128d(m1, m0); }

// The number of pairs is fixed at compile time, so that the detectors' states stay in registers from frame
// to frame instead of going through memory (whose store and reload lengthen every recursion).
template <int pairs>
[[gnu::target("avx2")]] void detectPairsAvx2(const MbcBlock& k, MbcDetectors& d, MbcSlice& slice,
                                             uint32_t count) noexcept {
    // The active bands in pairs; an odd last one fills both halves of its pair.
    constexpr int kPairs = pairs;
    int first[kPairs], second[kPairs];
    __m256d attack[kPairs], release[kPairs], attackAuto[kPairs], releaseAuto[kPairs];
    __m256d rmsLanes[kPairs];
    __m128 autoLanes[kPairs];
    bool anyRms[kPairs], anyAuto[kPairs];
    __m128 peak[kPairs], ms[kPairs], levelMax[kPairs];
    for (int p = 0; p < pairs; ++p) {
        const int m0 = k.active[2 * p];
        const int m1 = 2 * p + 1 < k.activeCount ? k.active[2 * p + 1] : m0;
        first[p] = m0;
        second[p] = m1;
        attack[p] = _mm256_set_pd(k.attack[m1], k.attack[m1], k.attack[m0], k.attack[m0]);
        release[p] = _mm256_set_pd(k.release[m1], k.release[m1], k.release[m0], k.release[m0]);
        attackAuto[p] = _mm256_set_pd(k.attackAuto[m1], k.attackAuto[m1], k.attackAuto[m0], k.attackAuto[m0]);
        releaseAuto[p] = _mm256_set_pd(k.releaseAuto[m1], k.releaseAuto[m1], k.releaseAuto[m0], k.releaseAuto[m0]);
        const auto mask = [](bool on) { return on ? -1LL : 0LL; };
        rmsLanes[p] = _mm256_castsi256_pd(_mm256_set_epi64x(mask(k.mode[m1] == 1), mask(k.mode[m1] == 1),
                                                            mask(k.mode[m0] == 1), mask(k.mode[m0] == 1)));
        autoLanes[p] = _mm_castsi128_ps(_mm_set_epi32(k.mode[m1] == 2 ? -1 : 0, k.mode[m1] == 2 ? -1 : 0,
                                                      k.mode[m0] == 2 ? -1 : 0, k.mode[m0] == 2 ? -1 : 0));
        anyRms[p] = k.mode[m0] == 1 || k.mode[m1] == 1;
        anyAuto[p] = k.mode[m0] == 2 || k.mode[m1] == 2;
        peak[p] = _mm_movelh_ps(d.peak[m0], d.peak[m1]);
        ms[p] = _mm_movelh_ps(d.ms[m0], d.ms[m1]);
        levelMax[p] = _mm_movelh_ps(d.levelMax[m0], d.levelMax[m1]);
    }
    const __m256d c = _mm256_set1_pd(k.c);
    const __m256d cRest = _mm256_set1_pd(1.0 - k.c);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d tiny = _mm256_set1_pd(1e-9);
    const __m256d rmsFloor = _mm256_set1_pd(1e-12);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));

    for (uint32_t i = 0; i < count; ++i) {
#pragma GCC unroll 5
        for (int p = 0; p < pairs; ++p) {
            const __m128 value = _mm_movelh_ps(slice.band[first[p]][i], slice.band[second[p]][i]);
            const __m256d v = _mm256_cvtps_pd(value);
            ms[p] = _mm256_cvtpd_ps(
                _mm256_add_pd(_mm256_mul_pd(c, _mm256_cvtps_pd(ms[p])), _mm256_mul_pd(cRest, _mm256_mul_pd(v, v))));
            const __m256d msd = _mm256_cvtps_pd(ms[p]);
            const __m256d peakd = _mm256_cvtps_pd(peak[p]);
            __m256d a = attack[p];
            __m256d r = release[p];
            if (anyAuto[p]) {
                const __m128 rms = _mm_sqrt_ps(_mm_add_ps(ms[p], _mm_set1_ps(1e-12f)));
                __m128 crest = _mm_mul_ps(_mm_sub_ps(_mm_div_ps(peak[p], _mm_max_ps(_mm_set1_ps(1e-9f), rms)),
                                                     _mm_set1_ps(2.5f)),
                                          _mm_set1_ps(0.25f));
                crest = _mm_min_ps(_mm_max_ps(crest, _mm_setzero_ps()), _mm_set1_ps(1.0f));
                // Bands not on the auto detector keep their own times, as the SSE2 steps do.
                const __m256d w = _mm256_cvtps_pd(_mm_and_ps(autoLanes[p], crest));
                const __m256d autoMask = _mm256_cvtps_pd(autoLanes[p]);
                a = _mm256_blendv_pd(a, _mm256_add_pd(a, _mm256_mul_pd(w, _mm256_sub_pd(attackAuto[p], a))), autoMask);
                r = _mm256_blendv_pd(r, _mm256_add_pd(r, _mm256_mul_pd(w, _mm256_sub_pd(releaseAuto[p], r))), autoMask);
            }
            const __m256d magnitude = _mm256_cvtps_pd(_mm_and_ps(absMask, value));
            const __m256d kc = _mm256_blendv_pd(r, a, _mm256_cmp_pd(magnitude, peakd, _CMP_GE_OQ));
            peak[p] = _mm256_cvtpd_ps(
                _mm256_add_pd(_mm256_mul_pd(kc, peakd), _mm256_mul_pd(_mm256_sub_pd(one, kc), magnitude)));
            __m256d level = _mm256_cvtps_pd(peak[p]);
            if (anyRms[p]) level = _mm256_blendv_pd(level, _mm256_sqrt_pd(_mm256_add_pd(msd, rmsFloor)), rmsLanes[p]);
            level = _mm256_max_pd(tiny, level);
            levelMax[p] = _mm_max_ps(_mm256_cvtpd_ps(level), levelMax[p]);
            slice.level[first[p]][i] = _mm256_castpd256_pd128(level);
            slice.level[second[p]][i] = _mm256_extractf128_pd(level, 1);
        }
    }

    // The second band first: an odd band alone then keeps its lower half, which holds the same values.
    for (int p = 0; p < pairs; ++p) {
        d.peak[second[p]] = _mm_movehl_ps(peak[p], peak[p]);
        d.ms[second[p]] = _mm_movehl_ps(ms[p], ms[p]);
        d.levelMax[second[p]] = _mm_movehl_ps(levelMax[p], levelMax[p]);
        d.peak[first[p]] = peak[p];
        d.ms[first[p]] = ms[p];
        d.levelMax[first[p]] = levelMax[p];
    }
}

void detectSliceAvx2(const MbcBlock& k, MbcDetectors& d, MbcSlice& slice, uint32_t count) noexcept {
    static_assert((kMbcMaxBands + 1) / 2 == 5, "one case for every number of band pairs");
    switch ((k.activeCount + 1) / 2) {
    case 1: detectPairsAvx2<1>(k, d, slice, count); break;
    case 2: detectPairsAvx2<2>(k, d, slice, count); break;
    case 3: detectPairsAvx2<3>(k, d, slice, count); break;
    case 4: detectPairsAvx2<4>(k, d, slice, count); break;
    case 5: detectPairsAvx2<5>(k, d, slice, count); break;
    default: break;   // no band on
    }
}

// The detectors with AVX-512: four bands of both channels per vector (eight doubles, or eight floats for
// the states), a last group of fewer bands repeating its last one; with 32 registers every state stays in
// one from frame to frame. The same operations in the same order as the SSE2 steps, lane by lane.
#define VANTOREL_MBC_WIDEST [[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline

// Bands m[0] .. m[3] of a per-band array: their channel pairs side by side.
VANTOREL_MBC_WIDEST __m256 bandLanes(const __m128* v, const int* m) noexcept {
    return _mm256_set_m128(_mm_movelh_ps(v[m[2]], v[m[3]]), _mm_movelh_ps(v[m[0]], v[m[1]]));
}
VANTOREL_MBC_WIDEST __m512d bandLanes(const double* values, const int* m) noexcept {
    return _mm512_setr_pd(values[m[0]], values[m[0]], values[m[1]], values[m[1]], values[m[2]], values[m[2]],
                          values[m[3]], values[m[3]]);
}
// Back into the per-band array, highest first: a repeated band then ends with its own place's values,
// which are the same.
VANTOREL_MBC_WIDEST void storeBandLanes(__m128* to, const int* m, __m256 from) noexcept {
    const __m128 low = _mm256_castps256_ps128(from), high = _mm256_extractf128_ps(from, 1);
    to[m[3]] = _mm_movehl_ps(high, high);
    to[m[2]] = high;
    to[m[1]] = _mm_movehl_ps(low, low);
    to[m[0]] = low;
}

template <int groups>
[[gnu::target("avx512f,avx512vl")]] void detectGroupsAvx512(const MbcBlock& k, MbcDetectors& d, MbcSlice& slice,
                                                            uint32_t count) noexcept {
    int band[groups][4];
    __m512d attack[groups], release[groups], attackAuto[groups], releaseAuto[groups];
    __mmask8 rmsLanes[groups], autoLanes[groups];
    bool anyRms[groups], anyAuto[groups];
    __m256 peak[groups], ms[groups], levelMax[groups];
    for (int p = 0; p < groups; ++p) {
        int* m = band[p];
        for (int q = 0; q < 4; ++q) m[q] = k.active[std::min(4 * p + q, std::max(k.activeCount - 1, 0))];
        attack[p] = bandLanes(k.attack, m);
        release[p] = bandLanes(k.release, m);
        attackAuto[p] = bandLanes(k.attackAuto, m);
        releaseAuto[p] = bandLanes(k.releaseAuto, m);
        rmsLanes[p] = autoLanes[p] = 0;
        for (int q = 0; q < 4; ++q) {
            if (k.mode[m[q]] == 1) rmsLanes[p] = static_cast<__mmask8>(rmsLanes[p] | (3u << (2 * q)));
            if (k.mode[m[q]] == 2) autoLanes[p] = static_cast<__mmask8>(autoLanes[p] | (3u << (2 * q)));
        }
        anyRms[p] = rmsLanes[p] != 0;
        anyAuto[p] = autoLanes[p] != 0;
        peak[p] = bandLanes(d.peak, m);
        ms[p] = bandLanes(d.ms, m);
        levelMax[p] = bandLanes(d.levelMax, m);
    }
    const __m512d c = _mm512_set1_pd(k.c);
    const __m512d cRest = _mm512_set1_pd(1.0 - k.c);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d tiny = _mm512_set1_pd(1e-9);
    const __m512d rmsFloor = _mm512_set1_pd(1e-12);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));

    for (uint32_t i = 0; i < count; ++i) {
#pragma GCC unroll 3
        for (int p = 0; p < groups; ++p) {
            const int* m = band[p];
            const __m256 value = _mm256_set_m128(_mm_movelh_ps(slice.band[m[2]][i], slice.band[m[3]][i]),
                                                 _mm_movelh_ps(slice.band[m[0]][i], slice.band[m[1]][i]));
            const __m512d v = _mm512_cvtps_pd(value);
            ms[p] = _mm512_cvtpd_ps(
                _mm512_add_pd(_mm512_mul_pd(c, _mm512_cvtps_pd(ms[p])), _mm512_mul_pd(cRest, _mm512_mul_pd(v, v))));
            const __m512d msd = _mm512_cvtps_pd(ms[p]);
            const __m512d peakd = _mm512_cvtps_pd(peak[p]);
            __m512d a = attack[p];
            __m512d r = release[p];
            if (anyAuto[p]) {
                const __m256 rms = _mm256_sqrt_ps(_mm256_add_ps(ms[p], _mm256_set1_ps(1e-12f)));
                __m256 crest = _mm256_mul_ps(
                    _mm256_sub_ps(_mm256_div_ps(peak[p], _mm256_max_ps(_mm256_set1_ps(1e-9f), rms)), _mm256_set1_ps(2.5f)),
                    _mm256_set1_ps(0.25f));
                crest = _mm256_min_ps(_mm256_max_ps(crest, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
                // Bands not on the auto detector keep their own times, as the SSE2 steps do.
                const __m512d w = _mm512_cvtps_pd(_mm256_maskz_mov_ps(autoLanes[p], crest));
                a = _mm512_mask_blend_pd(autoLanes[p], a, _mm512_add_pd(a, _mm512_mul_pd(w, _mm512_sub_pd(attackAuto[p], a))));
                r = _mm512_mask_blend_pd(autoLanes[p], r,
                                         _mm512_add_pd(r, _mm512_mul_pd(w, _mm512_sub_pd(releaseAuto[p], r))));
            }
            const __m512d magnitude = _mm512_cvtps_pd(_mm256_and_ps(absMask, value));
            const __m512d kc = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(magnitude, peakd, _CMP_GE_OQ), r, a);
            peak[p] = _mm512_cvtpd_ps(
                _mm512_add_pd(_mm512_mul_pd(kc, peakd), _mm512_mul_pd(_mm512_sub_pd(one, kc), magnitude)));
            __m512d level = _mm512_cvtps_pd(peak[p]);
            if (anyRms[p])
                level = _mm512_mask_blend_pd(rmsLanes[p], level, _mm512_sqrt_pd(_mm512_add_pd(msd, rmsFloor)));
            level = _mm512_max_pd(tiny, level);
            levelMax[p] = _mm256_max_ps(_mm512_cvtpd_ps(level), levelMax[p]);
            // Highest first: a repeated band then ends with the values of its own place, which are the same.
            const __m512 bits = _mm512_castpd_ps(level);
            slice.level[m[3]][i] = _mm_castps_pd(_mm512_extractf32x4_ps(bits, 3));
            slice.level[m[2]][i] = _mm_castps_pd(_mm512_extractf32x4_ps(bits, 2));
            slice.level[m[1]][i] = _mm_castps_pd(_mm512_extractf32x4_ps(bits, 1));
            slice.level[m[0]][i] = _mm512_castpd512_pd128(level);
        }
    }

    for (int p = 0; p < groups; ++p) {
        storeBandLanes(d.peak, band[p], peak[p]);
        storeBandLanes(d.ms, band[p], ms[p]);
        storeBandLanes(d.levelMax, band[p], levelMax[p]);
    }
}

void detectSliceAvx512(const MbcBlock& k, MbcDetectors& d, MbcSlice& slice, uint32_t count) noexcept {
    static_assert((kMbcMaxBands + 3) / 4 == 3, "one case for every number of band groups");
    switch ((k.activeCount + 3) / 4) {
    case 1: detectGroupsAvx512<1>(k, d, slice, count); break;
    case 2: detectGroupsAvx512<2>(k, d, slice, count); break;
    case 3: detectGroupsAvx512<3>(k, d, slice, count); break;
    default: break;   // no band on
    }
}

// The fixed-ratio gains, four bands in eight float lanes; a last group of three repeats its last band,
// one of one or two bands takes the four lanes of the SSE2 steps.
[[gnu::target("avx2")]] void fixedRatioGainSliceAvx2(const MbcBlock& k, MbcSlice& slice, uint32_t count) noexcept {
    const __m256d one = _mm256_set1_pd(1.0);
    const int wide = k.activeCount % 4 == 3 ? k.activeCount + 1 : k.activeCount / 4 * 4;
    for (int a = wide; a < k.activeCount; a += 2) {
        const int m0 = k.active[a];
        const int m1 = a + 1 < k.activeCount ? k.active[a + 1] : m0;
        const __m128 slopes = _mm_set_ps(k.law[m1].slopeF, k.law[m1].slopeF, k.law[m0].slopeF, k.law[m0].slopeF);
        const __m128d threshold0 = _mm_set1_pd(k.threshold[m0]), threshold1 = _mm_set1_pd(k.threshold[m1]);
        for (uint32_t i = 0; i < count; ++i) {
            const __m128 ratios = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(threshold0, slice.level[m0][i])),
                                                _mm_cvtpd_ps(_mm_div_pd(threshold1, slice.level[m1][i])));
            const __m128 power = fastPowLanes(ratios, slopes);
            slice.gain[m1][i] = _mm_min_pd(_mm_cvtps_pd(_mm_movehl_ps(power, power)), _mm_set1_pd(1.0));
            slice.gain[m0][i] = _mm_min_pd(_mm_cvtps_pd(power), _mm_set1_pd(1.0));
        }
    }
    for (int a = 0; a < wide; a += 4) {
        int m[4];
        for (int g = 0; g < 4; ++g) m[g] = k.active[std::min(a + g, k.activeCount - 1)];
        const __m256 slopes = _mm256_set_ps(k.law[m[3]].slopeF, k.law[m[3]].slopeF, k.law[m[2]].slopeF,
                                            k.law[m[2]].slopeF, k.law[m[1]].slopeF, k.law[m[1]].slopeF,
                                            k.law[m[0]].slopeF, k.law[m[0]].slopeF);
        const __m256d threshold01 =
            _mm256_set_pd(k.threshold[m[1]], k.threshold[m[1]], k.threshold[m[0]], k.threshold[m[0]]);
        const __m256d threshold23 =
            _mm256_set_pd(k.threshold[m[3]], k.threshold[m[3]], k.threshold[m[2]], k.threshold[m[2]]);
        for (uint32_t i = 0; i < count; ++i) {
            const __m128 ratios01 =
                _mm256_cvtpd_ps(_mm256_div_pd(threshold01, pairOfBands(slice.level[m[0]][i], slice.level[m[1]][i])));
            const __m128 ratios23 =
                _mm256_cvtpd_ps(_mm256_div_pd(threshold23, pairOfBands(slice.level[m[2]][i], slice.level[m[3]][i])));
            const __m256 power = fastPowWide(_mm256_set_m128(ratios23, ratios01), slopes);
            const __m256d gains01 = _mm256_min_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(power)), one);
            const __m256d gains23 = _mm256_min_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(power, 1)), one);
            // Highest first: a repeated band then ends with the values of its own place, which are the same.
            slice.gain[m[3]][i] = _mm256_extractf128_pd(gains23, 1);
            slice.gain[m[2]][i] = _mm256_castpd256_pd128(gains23);
            slice.gain[m[1]][i] = _mm256_extractf128_pd(gains01, 1);
            slice.gain[m[0]][i] = _mm256_castpd256_pd128(gains01);
        }
    }
}

// --- Eight frames at a time: AVX-512 -------------------------------------------------------------------------
// With AVX-512 each band's fixed-ratio gains take eight frames of both channels in sixteen float lanes (a
// band's levels and gains lie frame after frame in the slice, so no band waits for a partner and none is
// computed twice); a slice's last frames go under masks. Lane by lane the operations of the SSE2 steps.

[[gnu::target("avx512f")]] void fixedRatioGainSliceAvx512(const MbcBlock& k, MbcSlice& slice, uint32_t count) noexcept {
    static_assert(kMbcSlice == 32, "four vectors of eight frames make a slice");
    const __m512d one = _mm512_set1_pd(1.0);
    const auto mask = [](uint32_t n) { return static_cast<__mmask8>(n >= 8 ? 0xFF : (1u << n) - 1); };
    // The values (frame and channel) each vector holds, the last ones under masks; lanes past the slice
    // divide by one and are never stored.
    __mmask8 low[4], high[4];
    for (uint32_t u = 0; u < 4; ++u) {
        const uint32_t values = 2 * (count > 8 * u ? std::min<uint32_t>(8, count - 8 * u) : 0);
        low[u] = mask(values);
        high[u] = mask(values > 8 ? values - 8 : 0);
    }
    for (int a = 0; a < k.activeCount; ++a) {
        const int m = k.active[a];
        const __m512d threshold = _mm512_set1_pd(k.threshold[m]);
        const double* level = reinterpret_cast<const double*>(slice.level[m]);
        double* gain = reinterpret_cast<double*>(slice.gain[m]);
        // The slice's four vectors side by side: each one's logarithm and exponential are a long chain.
        __m512 power[4];
        for (int u = 0; u < 4; ++u) {
            const __m256 ratiosLow =
                _mm512_cvtpd_ps(_mm512_div_pd(threshold, _mm512_mask_loadu_pd(one, low[u], level + 16 * u)));
            const __m256 ratiosHigh =
                _mm512_cvtpd_ps(_mm512_div_pd(threshold, _mm512_mask_loadu_pd(one, high[u], level + 16 * u + 8)));
            power[u] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(ratiosLow)),
                                                           _mm256_castps_pd(ratiosHigh), 1));
        }
        fastPowAvx512<4>(power, _mm512_set1_ps(k.law[m].slopeF));
        for (int u = 0; u < 4; ++u) {
            const __m256 powerHigh = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(power[u]), 1));
            _mm512_mask_storeu_pd(gain + 16 * u, low[u],
                                  _mm512_min_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(power[u])), one));
            _mm512_mask_storeu_pd(gain + 16 * u + 8, high[u], _mm512_min_pd(_mm512_cvtps_pd(powerHigh), one));
        }
    }
}

// The one-pole split of a slice as a wavefront: in one frame each split takes what the one before left, a
// chain the frames would wait on one by one; here split l takes frame t - l at step t, the splits' lanes
// (split l's channels in lanes 2l and 2l + 1) are independent, and after each step the remainders move up
// one split. Each lane does the SSE2 steps' operations in the same order; lanes whose frame lies outside
// the slice (its first and last steps) leave the memories alone. `z` are the splits' first memories, in
// and out.
[[gnu::target("avx512f,avx512vl")]] void splitSliceAvx512(const MbcBlock& k, __m128d* z, MbcSlice& slice,
                                                          const float* x, std::size_t stride, std::ptrdiff_t offset,
                                                          uint32_t count) noexcept {
    const int splits = k.n - 1;
    alignas(64) double b0[16] = {}, b1[16] = {}, a1[16] = {}, memories[16] = {};
    for (int l = 0; l < splits; ++l) {
        b0[2 * l] = b0[2 * l + 1] = k.split[l].b0;
        b1[2 * l] = b1[2 * l + 1] = k.split[l].b1;
        a1[2 * l] = a1[2 * l + 1] = k.split[l].a1;
        _mm_store_pd(memories + 2 * l, z[l]);
    }
    const __m512d b0Lo = _mm512_load_pd(b0), b0Hi = _mm512_load_pd(b0 + 8);
    const __m512d b1Lo = _mm512_load_pd(b1), b1Hi = _mm512_load_pd(b1 + 8);
    const __m512d a1Lo = _mm512_load_pd(a1), a1Hi = _mm512_load_pd(a1 + 8);
    __m512d zLo = _mm512_load_pd(memories), zHi = _mm512_load_pd(memories + 8);
    __m256 rLo = _mm256_setzero_ps(), rHi = _mm256_setzero_ps();
    const __m256i enterLo = _mm256_setr_epi32(8, 9, 0, 1, 2, 3, 4, 5);
    const __m256i carryHi = _mm256_setr_epi32(6, 7, 8, 9, 10, 11, 12, 13);
    const uint32_t used = (1u << (2 * splits)) - 1;   // the lanes of the splits in use

    alignas(32) float bands[16], rests[16];
    const uint32_t steps = count + static_cast<uint32_t>(splits) - 1;
    for (uint32_t t = 0; t < steps; ++t) {
        // The lanes whose frame t - l lies in the slice.
        uint32_t live = used & (t < 7 ? (1u << (2 * (t + 1))) - 1 : 0xFFFFu);
        if (t >= count) live &= ~((1u << (2 * (t - count + 1))) - 1);
        const __mmask8 liveLo = static_cast<__mmask8>(live), liveHi = static_cast<__mmask8>(live >> 8);

        const __m128 entering =
            t < count ? loadPair(x[std::size_t(t) * stride], x[std::size_t(t) * stride + offset]) : _mm_setzero_ps();
        rHi = _mm256_permutex2var_ps(rLo, carryHi, rHi);
        rLo = _mm256_permutex2var_ps(rLo, enterLo, _mm256_castps128_ps256(entering));

        const __m512d inLo = _mm512_cvtps_pd(rLo), inHi = _mm512_cvtps_pd(rHi);
        const __m512d yLo = _mm512_add_pd(_mm512_mul_pd(b0Lo, inLo), zLo);
        const __m512d yHi = _mm512_add_pd(_mm512_mul_pd(b0Hi, inHi), zHi);
        zLo = _mm512_mask_sub_pd(zLo, liveLo, _mm512_mul_pd(b1Lo, inLo), _mm512_mul_pd(a1Lo, yLo));
        zHi = _mm512_mask_sub_pd(zHi, liveHi, _mm512_mul_pd(b1Hi, inHi), _mm512_mul_pd(a1Hi, yHi));
        const __m256 bandLo = _mm512_cvtpd_ps(yLo), bandHi = _mm512_cvtpd_ps(yHi);
        rLo = _mm256_sub_ps(rLo, bandLo);
        rHi = _mm256_sub_ps(rHi, bandHi);

        // Each band as the SSE2 steps leave it: the pair in the low lanes, zeros above.
        _mm256_store_ps(bands, bandLo);
        _mm256_store_ps(bands + 8, bandHi);
        const uint32_t first = t >= count ? t - count + 1 : 0;
        const uint32_t last = std::min<uint32_t>(t, static_cast<uint32_t>(splits) - 1);
        for (uint32_t l = first; l <= last; ++l)
            slice.band[l][t - l] = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(bands + 2 * l)));
        // Frame t - (splits - 1) has passed the last split: what it left is the top band.
        if (t >= static_cast<uint32_t>(splits) - 1) {
            _mm256_store_ps(rests, rLo);
            _mm256_store_ps(rests + 8, rHi);
            slice.band[splits][t - (splits - 1)] =
                _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rests + 2 * (splits - 1))));
        }
    }
    _mm512_store_pd(memories, zLo);
    _mm512_store_pd(memories + 8, zHi);
    for (int l = 0; l < splits; ++l) z[l] = _mm_load_pd(memories + 2 * l);
}

// The bands back together, four frames of both channels in eight double lanes: per lane the SSE2 steps'
// sums in the same order. Returns the frames done (a multiple of four); the SSE2 steps take the rest.
// The gains' minima are kept per band over all lanes: minima of gains (never NaN) do not depend on order.
[[gnu::target("avx512f")]] uint32_t recombineSliceAvx512(const MbcBlock& k, const MbcSlice& slice, __m128* gainMin,
                                                         float* x, std::size_t stride, std::ptrdiff_t offset,
                                                         uint32_t count) noexcept {
    // The pair of each of four frames' __m128 band values, packed.
    const __m512i pairs = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13);
    __m256 lowest[kMbcMaxBands];
    for (int m = 0; m < k.n; ++m) lowest[m] = _mm256_set1_ps(1.0f);
    alignas(32) float out[8];
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m512d sum = _mm512_setzero_pd();
        for (int m = 0; m < k.n; ++m) {
            const __m512 four = _mm512_loadu_ps(reinterpret_cast<const float*>(&slice.band[m][i]));
            const __m512d v = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutexvar_ps(pairs, four)));
            if (!k.on[m]) {
                if (k.audible[m]) sum = _mm512_add_pd(sum, v);
                continue;
            }
            const __m512d gain = _mm512_loadu_pd(reinterpret_cast<const double*>(&slice.gain[m][i]));
            if (k.audible[m]) sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(v, gain), _mm512_set1_pd(k.makeup[m])));
            lowest[m] = _mm256_min_ps(_mm512_cvtpd_ps(gain), lowest[m]);
        }
        _mm256_store_ps(out, _mm512_cvtpd_ps(sum));
        for (uint32_t q = 0; q < 4; ++q) {
            float* frame = x + std::size_t(i + q) * stride;
            frame[offset] = out[2 * q + 1];
            frame[0] = out[2 * q];
        }
    }
    for (int m = 0; m < k.n; ++m) {
        if (!k.on[m]) continue;
        __m128 low = _mm_min_ps(_mm256_castps256_ps128(lowest[m]), _mm256_extractf128_ps(lowest[m], 1));
        low = _mm_min_ps(low, _mm_movehl_ps(low, low));
        low = _mm_min_ps(low, _mm_shuffle_ps(low, low, 1));
        gainMin[m] = _mm_min_ps(gainMin[m], _mm_shuffle_ps(low, low, 0));
    }
    return i;
}

// Channels j (lane 0) and second (lane 1); second == j runs channel j alone.
void runPair(MbcState& s, MbcBlock& k, float* samples, uint32_t frames, std::size_t stride, uint32_t j,
             uint32_t second, bool wide, bool widest) noexcept {
    const int n = k.n;
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(second) - static_cast<std::ptrdiff_t>(j);
    __m128d b0[kMbcSplitCount], b1[kMbcSplitCount], b2[kMbcSplitCount], a1[kMbcSplitCount], a2[kMbcSplitCount];
    __m128d z1[kMbcSplitCount], z2[kMbcSplitCount];
    bool onePole = true;
    for (int l = 0; l < n - 1; ++l) {
        b0[l] = _mm_set1_pd(k.split[l].b0);
        b1[l] = _mm_set1_pd(k.split[l].b1);
        b2[l] = _mm_set1_pd(k.split[l].b2);
        a1[l] = _mm_set1_pd(k.split[l].a1);
        a2[l] = _mm_set1_pd(k.split[l].a2);
        z1[l] = _mm_set_pd(s.splits[l].z1[second], s.splits[l].z1[j]);
        z2[l] = _mm_set_pd(s.splits[l].z2[second], s.splits[l].z2[j]);
        onePole = onePole && k.split[l].b2 == 0.0 && k.split[l].a2 == 0.0 && s.splits[l].z2[j] == 0.0 &&
                  s.splits[l].z2[second] == 0.0;
    }
    MbcDetectors d;
    __m128* const peak = d.peak;
    __m128* const ms = d.ms;
    __m128* const levelMax = d.levelMax;
    __m128 gainMin[kMbcMaxBands];
    for (int m = 0; m < n; ++m) {
        peak[m] = loadPair(s.peakEnvelope[m][j], s.peakEnvelope[m][second]);
        ms[m] = loadPair(s.meanSquare[m][j], s.meanSquare[m][second]);
        levelMax[m] = _mm_set1_ps(k.levelMax[m]);
        gainMin[m] = _mm_set1_ps(k.gainMin[m]);
    }
    const __m128d c = _mm_set1_pd(k.c);
    const __m128d cRest = _mm_set1_pd(1.0 - k.c);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d tiny = _mm_set1_pd(1e-9);
    const __m128d rmsFloor = _mm_set1_pd(1e-12);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));

    MbcSlice slice;
    for (uint32_t start = 0; start < frames; start += kMbcSlice) {
        const uint32_t count = std::min(kMbcSlice, frames - start);
        float* x = samples + j + std::size_t(start) * stride;
        // Subtractive split: each low-pass takes its band off the remainder, so the bands always sum back
        // to the input. A pass of its own: the chain of splits in one frame then overlaps the next frames'.
        // The splits are one-pole sections, whose second memory only ever holds a zero: then it is left
        // out (adding it changes nothing but, at most, the sign of a zero).
        if (onePole && widest) {
            splitSliceAvx512(k, z1, slice, x, stride, offset, count);
        } else if (onePole) {
            for (uint32_t i = 0; i < count; ++i, x += stride) {
                __m128 r = loadPair(x[0], x[offset]);
                for (int l = 0; l < n - 1; ++l) {
                    const __m128d in = _mm_cvtps_pd(r);
                    const __m128d y = _mm_add_pd(_mm_mul_pd(b0[l], in), z1[l]);
                    z1[l] = _mm_sub_pd(_mm_mul_pd(b1[l], in), _mm_mul_pd(a1[l], y));
                    slice.band[l][i] = _mm_cvtpd_ps(y);
                    r = _mm_sub_ps(r, slice.band[l][i]);
                }
                slice.band[n - 1][i] = r;
            }
        } else {
            for (uint32_t i = 0; i < count; ++i, x += stride) {
                __m128 r = loadPair(x[0], x[offset]);
                for (int l = 0; l < n - 1; ++l) {
                    const __m128d in = _mm_cvtps_pd(r);
                    const __m128d y = _mm_add_pd(_mm_mul_pd(b0[l], in), z1[l]);
                    z1[l] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[l], in), _mm_mul_pd(a1[l], y)), z2[l]);
                    z2[l] = _mm_sub_pd(_mm_mul_pd(b2[l], in), _mm_mul_pd(a2[l], y));
                    slice.band[l][i] = _mm_cvtpd_ps(y);
                    r = _mm_sub_ps(r, slice.band[l][i]);
                }
                slice.band[n - 1][i] = r;
            }
        }

        // Detectors of the bands that are on.
        if (widest) detectSliceAvx512(k, d, slice, count);
        else if (wide) detectSliceAvx2(k, d, slice, count);
        else for (uint32_t i = 0; i < count; ++i) {
            for (int a = 0; a < k.activeCount; ++a) {
                const int m = k.active[a];
                const __m128 value = slice.band[m][i];
                const __m128d v = _mm_cvtps_pd(value);
                ms[m] = _mm_cvtpd_ps(
                    _mm_add_pd(_mm_mul_pd(c, _mm_cvtps_pd(ms[m])), _mm_mul_pd(cRest, _mm_mul_pd(v, v))));
                const __m128d msd = _mm_cvtps_pd(ms[m]);
                const __m128d peakd = _mm_cvtps_pd(peak[m]);
                __m128d attack = _mm_set1_pd(k.attack[m]);
                __m128d release = _mm_set1_pd(k.release[m]);
                if (k.mode[m] == 2) {
                    // The crest factor only weighs the two pairs of times, so floats carry it: their square
                    // root and division cost the divider far less than doubles'.
                    const __m128 rms = _mm_sqrt_ps(_mm_add_ps(ms[m], _mm_set1_ps(1e-12f)));
                    __m128 crest = _mm_mul_ps(_mm_sub_ps(_mm_div_ps(peak[m], _mm_max_ps(_mm_set1_ps(1e-9f), rms)),
                                                         _mm_set1_ps(2.5f)),
                                              _mm_set1_ps(0.25f));
                    crest = _mm_min_ps(_mm_max_ps(crest, _mm_setzero_ps()), _mm_set1_ps(1.0f));
                    const __m128d w = _mm_cvtps_pd(crest);
                    attack = _mm_add_pd(attack, _mm_mul_pd(w, _mm_sub_pd(_mm_set1_pd(k.attackAuto[m]), attack)));
                    release = _mm_add_pd(release, _mm_mul_pd(w, _mm_sub_pd(_mm_set1_pd(k.releaseAuto[m]), release)));
                }
                const __m128d magnitude = _mm_cvtps_pd(_mm_and_ps(absMask, value));
                const __m128d kc = select(_mm_cmpge_pd(magnitude, peakd), attack, release);
                peak[m] = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(kc, peakd), _mm_mul_pd(_mm_sub_pd(one, kc), magnitude)));
                __m128d level = k.mode[m] == 1 ? _mm_sqrt_pd(_mm_add_pd(msd, rmsFloor)) : _mm_cvtps_pd(peak[m]);
                level = _mm_max_pd(tiny, level);
                levelMax[m] = _mm_max_ps(_mm_cvtpd_ps(level), levelMax[m]);
                slice.level[m][i] = level;
            }
        }

        // Gains. The fixed-ratio power runs on two bands at once, four float lanes.
        if (k.fixedRatio && widest) {
            fixedRatioGainSliceAvx512(k, slice, count);
        } else if (k.fixedRatio && wide) {
            fixedRatioGainSliceAvx2(k, slice, count);
        } else if (k.fixedRatio) {
            for (int a = 0; a < k.activeCount; a += 2) {
                const int m0 = k.active[a];
                const int m1 = a + 1 < k.activeCount ? k.active[a + 1] : m0;
                const __m128 slopes =
                    _mm_set_ps(k.law[m1].slopeF, k.law[m1].slopeF, k.law[m0].slopeF, k.law[m0].slopeF);
                const __m128d threshold0 = _mm_set1_pd(k.threshold[m0]), threshold1 = _mm_set1_pd(k.threshold[m1]);
                for (uint32_t i = 0; i < count; ++i) {
                    const __m128 ratios = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(threshold0, slice.level[m0][i])),
                                                        _mm_cvtpd_ps(_mm_div_pd(threshold1, slice.level[m1][i])));
                    const __m128 power = fastPowLanes(ratios, slopes);
                    slice.gain[m0][i] = _mm_min_pd(_mm_cvtps_pd(power), one);
                    slice.gain[m1][i] = _mm_min_pd(_mm_cvtps_pd(_mm_movehl_ps(power, power)), one);
                }
            }
        } else {
            for (int a = 0; a < k.activeCount; ++a) {
                const int m = k.active[a];
                compressorGainSlice(slice.level[m], slice.gain[m], count, _mm_set1_pd(k.threshold[m]),
                                    _mm_set1_pd(k.inverseThreshold[m]), k.lawLanes[m]);
            }
        }

        x = samples + j + std::size_t(start) * stride;
        const uint32_t recombined = widest ? recombineSliceAvx512(k, slice, gainMin, x, stride, offset, count) : 0;
        x += std::size_t(recombined) * stride;
        for (uint32_t i = recombined; i < count; ++i, x += stride) {
            __m128d sum = _mm_setzero_pd();
            for (int m = 0; m < n; ++m) {
                const __m128d v = _mm_cvtps_pd(slice.band[m][i]);
                if (!k.on[m]) {
                    if (k.audible[m]) sum = _mm_add_pd(sum, v);
                    continue;
                }
                const __m128d gain = slice.gain[m][i];
                if (k.audible[m]) sum = _mm_add_pd(sum, _mm_mul_pd(_mm_mul_pd(v, gain), _mm_set1_pd(k.makeup[m])));
                gainMin[m] = _mm_min_ps(_mm_cvtpd_ps(gain), gainMin[m]);
            }
            const __m128 out = _mm_cvtpd_ps(sum);
            x[offset] = lane1(out);
            x[0] = lane0(out);
        }
    }

    // Lane 1 first: a channel alone keeps lane 0's values, which are the same.
    for (int l = 0; l < n - 1; ++l) {
        _mm_storeh_pd(&s.splits[l].z1[second], z1[l]);
        _mm_storel_pd(&s.splits[l].z1[j], z1[l]);
        _mm_storeh_pd(&s.splits[l].z2[second], z2[l]);
        _mm_storel_pd(&s.splits[l].z2[j], z2[l]);
    }
    for (int m = 0; m < n; ++m) {
        s.peakEnvelope[m][second] = lane1(peak[m]);
        s.peakEnvelope[m][j] = lane0(peak[m]);
        s.meanSquare[m][second] = lane1(ms[m]);
        s.meanSquare[m][j] = lane0(ms[m]);
        k.levelMax[m] = std::max(lane0(levelMax[m]), lane1(levelMax[m]));
        k.gainMin[m] = std::min(lane0(gainMin[m]), lane1(gainMin[m]));
    }
}

} // namespace

bool mbcAvx2Supported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool mbcAvx512Supported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

namespace {

// Asked once at load time, so the audio thread never meets a guarded first use.
const bool kMbcAvx2 = mbcAvx2Supported();
const bool kMbcAvx512 = mbcAvx512Supported();

} // namespace

void mbcStage(DspState& state, const EngineConfig&, const StageBlock& block, MbcPath path) noexcept {
    // The processor decides, so every block of the process takes the same path.
    const bool wide = path != MbcPath::Sse2 && kMbcAvx2;
    const bool widest = path == MbcPath::Fastest && kMbcAvx2 && kMbcAvx512;
    MbcState& s = state.mbc;
    MbcBlock k;
    k.n = mbcBandCount(relaxedLoad(s.bandCount));
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    for (int l = 0; l < k.n - 1; ++l) k.split[l] = s.splits[l].coefficients();
    const int solo = relaxedLoad(s.soloBand);
    for (int m = 0; m < k.n; ++m) {
        k.on[m] = relaxedLoad(s.bandEnabledMirror[m]) != 0;
        k.audible[m] = solo < 0 || solo == m;
        k.mode[m] = relaxedLoad(s.detectorMode[m]);
        k.attack[m] = relaxedLoad(s.attack[m]);
        k.release[m] = relaxedLoad(s.release[m]);
        k.attackAuto[m] = relaxedLoad(s.attackAuto[m]);
        k.releaseAuto[m] = relaxedLoad(s.releaseAuto[m]);
        k.threshold[m] = relaxedLoad(s.threshold[m]);
        k.makeup[m] = relaxedLoad(s.makeup[m]);
        k.levelMax[m] = relaxedLoad(s.mbcLevel[m]);
        k.gainMin[m] = 1.0f;
        k.law[m] = loadCompressorLaw(s.law[m]);
        k.lawLanes[m] = CompressorLawLanes(k.law[m], k.law[m]);
        k.inverseThreshold[m] = 1.0 / k.threshold[m];
        if (k.on[m]) k.active[k.activeCount++] = m;
        if (k.on[m] && k.law[m].kind != CompressorLaw::Power) k.fixedRatio = false;
    }
    k.c = relaxedLoad(s.rmsCoefficient);

    // Channels never meet: they run in pairs, and an odd last one alone.
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2)
        runPair(s, k, block.samples, block.frames, block.channels, j, j + 1, wide, widest);
    if (j < processed) runPair(s, k, block.samples, block.frames, block.channels, j, j, wide, widest);

    // A sample beyond about 1.8e19 overflows a float mean square, which then never leaves infinity, and a
    // detector beyond any programme would take seconds to come down at its release: in either
    // case a band would sit at its gain floor. The crossover and every band's detector start again from
    // rest, and the level meters keep what they held before this block.
    if (memoriesRanAway(s, k.n, processed)) {
        for (Biquad& split : s.splits) clearBiquadState(split);
        for (int m = 0; m < kMbcMaxBands; ++m) {
            clearBand(s, m);
            k.levelMax[m] = relaxedLoad(s.mbcLevel[m]);
        }
    }

    // Level maxima are stored even in a dry run; gain minima only count for a block that is heard.
    for (int m = 0; m < k.n; ++m) {
        relaxedStore(s.mbcLevel[m], k.levelMax[m]);
        if (!block.dryRun && k.gainMin[m] < 1.0f) atomicLower(s.mbcGain[m], k.gainMin[m]);
    }
}

MbcMeterReadout takeMbcMeters(MbcState& s, bool on) noexcept {
    MbcMeterReadout readout{};
    for (int m = 0; m < kMbcMaxBands; ++m) {
        readout.gainReductionDb[m] = takeCompressorGainReductionDb(s.mbcGain[m], on);
        readout.levelDb[m] = takeCompressorLevelDb(s.mbcLevel[m], on);
    }
    return readout;
}

void startMbc(DspState& state, const EngineConfig& config, const StageStart& start) {
    MbcState& s = state.mbc;
    const MbcParams& p = config.mbc;
    const double rate = start.sampleRate;
    for (Biquad& split : s.splits) clearBiquadState(split);
    // Set whether or not this stage is on: the mid/side and glue detectors use it too.
    s.rmsCoefficient = std::exp(-33.333333333333336 / rate);
    s.prog = std::clamp(p.prog, 0.0, 1.0);
    for (int m = 0; m < kMbcMaxBands; ++m) {
        s.bandEnabledMirror[m] = p.bands[m].enabled ? 1 : 0;
        s.detectorMode[m] = std::clamp<int32_t>(p.bands[m].detector_mode, 0, 2);
        clearBand(s, m);
        relaxedStore(s.mbcGain[m], 1.0f);
        designMbcBand(s, p, m, rate);
    }
    s.enabledMirror = p.enabled ? 1 : 0;
    s.bandCount = mbcBandCount(p.band_count);
    designMbcCrossover(s, p, rate);
    // Whatever was posted before this start is covered by the resets above.
    s.clearMemories.discard();
    for (StageRequest& request : s.bandDetectorReset) request.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Multiband Compressor disabled");
        return;
    }
    std::string splits;
    for (int i = 0; i < s.bandCount - 1; ++i) {
        if (!splits.empty()) splits += " / ";
        splits += std::to_string(static_cast<long long>(p.splits[i]));
    }
    std::string modes;
    for (int m = 0; m < s.bandCount; ++m) {
        if (!modes.empty()) modes += '/';
        modes += kModeLetters[s.detectorMode[m]];
    }
    poco_information(log, Poco::format("VantorelEngine: Multiband Compressor active, %d bands, splits @ %s Hz, "
                                       "density=%.2f, det modes=%s (P=peak / R=rms / A=auto)",
                                       static_cast<int>(s.bandCount), splits, p.density, modes));
}

void serviceMbcRequests(DspState& state, const EngineConfig&) noexcept {
    MbcState& s = state.mbc;
    // Switched off: crossover memories and peak envelopes restart; the mean squares keep their values.
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeMbc])) {
        for (Biquad& split : s.splits) clearBiquadState(split);
        for (auto& band : s.peakEnvelope)
            for (float& peak : band) peak = 0.0f;
    }
    for (int m = 0; m < kMbcMaxBands; ++m)
        if (s.bandDetectorReset[m].take()) clearBand(s, m);
}

namespace {

enum MbcEffect { kDensity, kProg };
enum MbcBandEffect { kBandDesign, kBandSwitch, kDetectorMode };

// "band_count" has no key: the band count is fixed by the configuration.
constexpr std::array kKeys{
    realKey<MbcParams>("density", &MbcParams::density, 0.0, 1.0, kDensity),
    realKey<MbcParams>("prog", &MbcParams::prog, 0.0, 1.0, kProg),
};

constexpr std::array kBandKeys{
    realKey<MbcBand>("threshold_db", &MbcBand::threshold_db, -90.0, 0.0, kBandDesign),
    realKey<MbcBand>("ratio", &MbcBand::ratio, 1.0, 50.0, kBandDesign),
    realKey<MbcBand>("attack_ms", &MbcBand::attack_ms, 0.05, 200.0, kBandDesign),
    realKey<MbcBand>("release_ms", &MbcBand::release_ms, 1.0, 5000.0, kBandDesign),
    realKey<MbcBand>("makeup_db", &MbcBand::makeup_db, -24.0, 24.0, kBandDesign),
    switchKey<MbcBand>("enabled", &MbcBand::enabled, kBandSwitch),
    integerKey<MbcBand>("detector_mode", &MbcBand::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the split filters in use are recomputed; memories stay.
void mbcCrossoverChanged(const StageSetter& setter) {
    designMbcCrossover(setter.state.mbc, setter.config.mbc, setter.sampleRate);
}

// Design hook, while audio runs: one band's coefficients are recomputed (every band after a density
// change).
void mbcBandChanged(const StageSetter& setter, int32_t band) {
    designMbcBand(setter.state.mbc, setter.config.mbc, band, setter.sampleRate);
}

// Action hook, while audio runs, after a band's switch or detector mode was copied into the state: the
// band's peak envelopes and mean squares restart at zero.
void mbcBandDetectorRestarted(const StageSetter& setter, int32_t band) {
    setter.state.mbc.bandDetectorReset[band].post();
}

void mbcParamChanged(const StageSetter& setter, int effect) {
    // prog changes every band's gain law, density every band's threshold and makeup.
    if (effect == kProg) relaxedStore(setter.state.mbc.prog, setter.config.mbc.prog);
    for (int32_t band = 0; band < kMbcMaxBands; ++band) mbcBandChanged(setter, band);
}

} // namespace

std::span<const ParamKey<MbcParams>> mbcParamKeys() noexcept { return kKeys; }

bool applyMbcParam(const StageSetter& setter, std::string_view key, double value) {
    MbcParams& params = setter.config.mbc;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) mbcCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<MbcParams>* entry = findParamKey(mbcParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) mbcParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<MbcBand>> mbcBandKeys() noexcept { return kBandKeys; }

void applyMbcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<MbcBand>* entry = findParamKey(mbcBandKeys(), key);
    if (entry == nullptr) return;
    MbcBand& params = setter.config.mbc.bands[band];
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    MbcState& s = setter.state.mbc;
    switch (entry->effect) {
    case kBandDesign:
        mbcBandChanged(setter, band);
        break;
    // Only a change restarts the band's detector: a preset or bank that states the switch or mode in use
    // again (a switch to a copy of the live state, say) must not disturb the sound.
    case kBandSwitch:
        if (relaxedLoad(s.bandEnabledMirror[band]) == uint8_t{params.enabled}) break;
        relaxedStore(s.bandEnabledMirror[band], uint8_t{params.enabled});
        mbcBandDetectorRestarted(setter, band);
        break;
    case kDetectorMode:
        if (relaxedLoad(s.detectorMode[band]) == params.detector_mode) break;
        relaxedStore(s.detectorMode[band], params.detector_mode);
        mbcBandDetectorRestarted(setter, band);
        break;
    }
}

void mbcSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.mbc.clearMemories.post();
}

} // namespace vantorel
