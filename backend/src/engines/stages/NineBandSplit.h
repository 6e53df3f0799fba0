#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/dsp/Runaway.h"
#include "engines/stages/StageHooks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace vantorel {

// The per-sample part the nine-band gain control and the automatic equaliser share: eight subtractive
// first-order splits (band l = split l of the remainder, taken in single precision, then taken off the
// remainder; band 8 is what is left), each band weighted by its gain, its weighted energy summed, and
// the weighted bands summed back (or one band alone while it is soloed).

inline constexpr int kNineBands = 9;
inline constexpr int kNineBandSplits = 8;

// Which steps run the bands: the fastest the processor has (the AVX-512 wavefront where it has AVX-512,
// otherwise SSE2), or SSE2 always (for tests comparing the two). Both give the same samples, energies and
// memories bit for bit.
enum class NineBandPath { Fastest, Sse2 };

// True where the processor can run the AVX-512 wavefront (AVX-512 F and VL).
bool nineBandAvx512Supported() noexcept;

namespace nineband {

inline __m128 loadPair(float lane0, float lane1) noexcept { return _mm_set_ps(0.0f, 0.0f, lane1, lane0); }

// The splits are one-pole sections (b2 = a2 = 0, so z2 stays 0): y = b0 x + z1, z1' = b1 x - a1 y. Written
// as z1' = (b1 - a1 b0) x - a1 z1, the recursion from frame to frame is one multiply and one subtract, and
// y is off that path: the eight splits of one frame then overlap the next frames' far better.
struct SplitLanes {
    __m128d b0[kNineBandSplits], c[kNineBandSplits], a1[kNineBandSplits];
};

// Channels j (lane 0) and second (lane 1) of the block; second == j runs channel j alone in both lanes,
// whose energy is then counted once. `gain` are the band gains, `weight` 1 for the bands heard (all of
// them, or the soloed one alone). Energies are added into `energy`.
template <bool kSolo>
void runPair(std::array<Biquad, kNineBandSplits>& splits, const SplitLanes& k, const double* gain,
             const double* weight, double* energy, float* samples, uint32_t frames, std::size_t stride, uint32_t j,
             uint32_t second) noexcept {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(second) - static_cast<std::ptrdiff_t>(j);
    __m128d z[kNineBandSplits];
    for (int l = 0; l < kNineBandSplits; ++l) z[l] = _mm_set_pd(splits[l].z1[second], splits[l].z1[j]);
    __m128d g[kNineBands], w[kNineBands], e[kNineBands];
    for (int m = 0; m < kNineBands; ++m) {
        g[m] = _mm_set1_pd(gain[m]);
        w[m] = _mm_set1_pd(weight[m]);
        e[m] = _mm_setzero_pd();
    }
    float* x = samples + j;
    for (uint32_t f = 0; f < frames; ++f, x += stride) {
        __m128 r = loadPair(x[0], x[offset]);
        __m128d sum = _mm_setzero_pd();
        for (int l = 0; l < kNineBandSplits; ++l) {
            const __m128d in = _mm_cvtps_pd(r);
            const __m128d y = _mm_add_pd(_mm_mul_pd(k.b0[l], in), z[l]);
            z[l] = _mm_sub_pd(_mm_mul_pd(k.c[l], in), _mm_mul_pd(k.a1[l], z[l]));
            const __m128 band = _mm_cvtpd_ps(y);
            r = _mm_sub_ps(r, band);
            const __m128d v = _mm_mul_pd(_mm_cvtps_pd(band), g[l]);
            e[l] = _mm_add_pd(e[l], _mm_mul_pd(v, v));
            sum = _mm_add_pd(sum, kSolo ? _mm_mul_pd(v, w[l]) : v);
        }
        const __m128d v = _mm_mul_pd(_mm_cvtps_pd(r), g[8]);
        e[8] = _mm_add_pd(e[8], _mm_mul_pd(v, v));
        sum = _mm_add_pd(sum, kSolo ? _mm_mul_pd(v, w[8]) : v);
        const __m128 out = _mm_cvtpd_ps(sum);
        x[offset] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
        x[0] = _mm_cvtss_f32(out);
    }
    // Lane 1 first: a channel alone keeps lane 0's memories, which are the same.
    for (int l = 0; l < kNineBandSplits; ++l) {
        _mm_storeh_pd(&splits[l].z1[second], z[l]);
        _mm_storel_pd(&splits[l].z1[j], z[l]);
    }
    for (int m = 0; m < kNineBands; ++m) {
        alignas(16) double lanes[2];
        _mm_store_pd(lanes, e[m]);
        energy[m] += second == j ? lanes[0] : lanes[0] + lanes[1];
    }
}

// The same as runPair, its eight splits taken as a wavefront in the sixteen lanes of AVX-512 vectors
// (NineBandSplitAvx512.cpp); run only where nineBandAvx512Supported().
void runPairAvx512(std::array<Biquad, kNineBandSplits>& splits, const SplitLanes& k, const double* gain,
                   const double* weight, bool solo, double* energy, float* samples, uint32_t frames,
                   std::size_t stride, uint32_t j, uint32_t second) noexcept;

// Asked once at load time, so the audio thread never meets a guarded first use.
inline const bool kAvx512 = nineBandAvx512Supported();

} // namespace nineband

// One block through the nine bands: `gain` as the bands' gains, `solo` the band heard alone (-1: all),
// energies added into `energy`. Split memories that are no longer finite (a NaN or infinite sample went
// through) or far beyond full scale start again from rest at the end of the block, so one bad sample does
// not mute the programme for good or leave it ringing.
inline void runNineBands(std::array<Biquad, kNineBandSplits>& splits, const double* gain, int32_t solo,
                         double* energy, const StageBlock& block,
                         NineBandPath path = NineBandPath::Fastest) noexcept {
    nineband::SplitLanes k;
    for (int l = 0; l < kNineBandSplits; ++l) {
        const Biquad::Coefficients c = splits[l].coefficients();
        k.b0[l] = _mm_set1_pd(c.b0);
        k.c[l] = _mm_set1_pd(c.b1 - c.a1 * c.b0);
        k.a1[l] = _mm_set1_pd(c.a1);
    }
    double weight[kNineBands];
    for (int m = 0; m < kNineBands; ++m) weight[m] = solo < 0 || solo == m ? 1.0 : 0.0;
    const bool soloed = solo >= 0 && solo < kNineBands;
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    const auto run = [&](uint32_t j, uint32_t second) {
        if (path == NineBandPath::Fastest && nineband::kAvx512)
            nineband::runPairAvx512(splits, k, gain, weight, soloed, energy, block.samples, block.frames,
                                    block.channels, j, second);
        else if (soloed)
            nineband::runPair<true>(splits, k, gain, weight, energy, block.samples, block.frames, block.channels, j,
                                    second);
        else
            nineband::runPair<false>(splits, k, gain, weight, energy, block.samples, block.frames, block.channels,
                                     j, second);
    };
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2) run(j, j + 1);
    if (j < processed) run(j, j);

    for (Biquad& split : splits)
        for (uint32_t c = 0; c < processed; ++c)
            if (runaway(split.z1[c], kLargestSignalMemory) | runaway(split.z2[c], kLargestSignalMemory))
                split.z1[c] = split.z2[c] = 0.0;
}

} // namespace vantorel
