#include "engines/stages/NineBandSplit.h"

// GCC 12's AVX headers start some forms from an undefined vector and then warn that it may be used
// uninitialised; nothing here reads such a lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

bool nineBandAvx512Supported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

namespace nineband {

// In one frame the eight splits form a chain (each takes what the one before left), so frame by frame
// the SSE2 steps wait on that chain. Here the splits run as a wavefront: at step t split l takes frames
// 2(t - l) and 2(t - l) + 1 (A and B), one after the other through its memory, and all sixteen lanes
// (split l's channel j in lane 2l, the second channel in lane 2l + 1) are independent; after each step
// the remainders and running sums of both frames move up one split. Two frames per step, since B's path
// through a split waits on A's only for the memory, which is ready early. Every lane does the operations
// of runPair in the same order, frame after frame, without fused multiply-adds (the file is built
// without contraction), so samples, energies and memories are bit for bit those of the SSE2 steps. Lanes
// whose frame lies outside the block (the first and last steps) leave memories and energies alone.
namespace {

// The lanes of the splits l with t - n < l <= t: those whose frame (pair) t - l is one of the first n.
inline uint32_t liveLanes(uint32_t t, uint32_t n) noexcept {
    uint32_t live = t < kNineBandSplits - 1 ? (1u << (2 * (t + 1))) - 1 : 0xFFFFu;
    if (t >= n) live &= ~((1u << (2 * (t - n + 1))) - 1);
    return live;
}

} // namespace

[[gnu::target("avx512f,avx512vl")]] void runPairAvx512(std::array<Biquad, kNineBandSplits>& splits,
                                                       const SplitLanes& k, const double* gain, const double* weight,
                                                       bool solo, double* energy, float* samples, uint32_t frames,
                                                       std::size_t stride, uint32_t j, uint32_t second) noexcept {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(second) - static_cast<std::ptrdiff_t>(j);
    // Splits 0-3 in the low vectors, 4-7 in the high ones; each split's value twice (both channels).
    alignas(64) double b0[16], c[16], a1[16], g[16], w[16], z[16];
    for (int l = 0; l < kNineBandSplits; ++l) {
        for (int lane = 0; lane < 2; ++lane) {
            b0[2 * l + lane] = _mm_cvtsd_f64(k.b0[l]);
            c[2 * l + lane] = _mm_cvtsd_f64(k.c[l]);
            a1[2 * l + lane] = _mm_cvtsd_f64(k.a1[l]);
            g[2 * l + lane] = gain[l];
            w[2 * l + lane] = weight[l];
        }
        z[2 * l] = splits[l].z1[j];
        z[2 * l + 1] = splits[l].z1[second];
    }
    const __m512d b0Lo = _mm512_load_pd(b0), b0Hi = _mm512_load_pd(b0 + 8);
    const __m512d cLo = _mm512_load_pd(c), cHi = _mm512_load_pd(c + 8);
    const __m512d a1Lo = _mm512_load_pd(a1), a1Hi = _mm512_load_pd(a1 + 8);
    const __m512d gLo = _mm512_load_pd(g), gHi = _mm512_load_pd(g + 8);
    const __m512d wLo = _mm512_load_pd(w), wHi = _mm512_load_pd(w + 8);
    const __m128d g8 = _mm_set1_pd(gain[8]), w8 = _mm_set1_pd(weight[8]);
    __m512d zLo = _mm512_load_pd(z), zHi = _mm512_load_pd(z + 8);
    __m512d eLo = _mm512_setzero_pd(), eHi = _mm512_setzero_pd();
    __m128d e8 = _mm_setzero_pd();
    // [0] frame A, [1] frame B.
    __m256 rLo[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, rHi[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m512d sumLo[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()}, sumHi[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};

    // Moving up one split: lanes 0 and 1 take the new frame (or a running sum of zero), the rest the lanes
    // two below, across the low and high vectors.
    const __m256i enterLo = _mm256_setr_epi32(8, 9, 0, 1, 2, 3, 4, 5);
    const __m256i carryHi = _mm256_setr_epi32(6, 7, 8, 9, 10, 11, 12, 13);
    const __m512i sumEnterLo = _mm512_setr_epi64(0, 0, 0, 1, 2, 3, 4, 5);
    const __m512i sumCarryHi = _mm512_setr_epi64(6, 7, 8, 9, 10, 11, 12, 13);

    const uint32_t pairs = (frames + 1) / 2;   // frame A of each pair; frame B of the first frames / 2
    const uint32_t steps = pairs + kNineBandSplits - 1;
    float* x = samples + j;
    for (uint32_t t = 0; t < steps; ++t) {
        const uint32_t live[2] = {liveLanes(t, pairs), liveLanes(t, frames / 2)};
        for (int u = 0; u < 2; ++u) {
            const uint32_t f = 2 * t + u;
            const __m128 entering = f < frames ? loadPair(x[std::size_t(f) * stride], x[std::size_t(f) * stride + offset])
                                               : _mm_setzero_ps();
            rHi[u] = _mm256_permutex2var_ps(rLo[u], carryHi, rHi[u]);
            rLo[u] = _mm256_permutex2var_ps(rLo[u], enterLo, _mm256_castps128_ps256(entering));
            sumHi[u] = _mm512_permutex2var_pd(sumLo[u], sumCarryHi, sumHi[u]);
            sumLo[u] = _mm512_maskz_permutexvar_pd(0xFC, sumEnterLo, sumLo[u]);
        }
        for (int u = 0; u < 2; ++u) {
            const __mmask8 liveLo = static_cast<__mmask8>(live[u]), liveHi = static_cast<__mmask8>(live[u] >> 8);
            const __m512d inLo = _mm512_cvtps_pd(rLo[u]), inHi = _mm512_cvtps_pd(rHi[u]);
            const __m512d yLo = _mm512_add_pd(_mm512_mul_pd(b0Lo, inLo), zLo);
            const __m512d yHi = _mm512_add_pd(_mm512_mul_pd(b0Hi, inHi), zHi);
            zLo = _mm512_mask_sub_pd(zLo, liveLo, _mm512_mul_pd(cLo, inLo), _mm512_mul_pd(a1Lo, zLo));
            zHi = _mm512_mask_sub_pd(zHi, liveHi, _mm512_mul_pd(cHi, inHi), _mm512_mul_pd(a1Hi, zHi));
            const __m256 bandLo = _mm512_cvtpd_ps(yLo), bandHi = _mm512_cvtpd_ps(yHi);
            rLo[u] = _mm256_sub_ps(rLo[u], bandLo);
            rHi[u] = _mm256_sub_ps(rHi[u], bandHi);
            const __m512d vLo = _mm512_mul_pd(_mm512_cvtps_pd(bandLo), gLo);
            const __m512d vHi = _mm512_mul_pd(_mm512_cvtps_pd(bandHi), gHi);
            eLo = _mm512_mask_add_pd(eLo, liveLo, eLo, _mm512_mul_pd(vLo, vLo));
            eHi = _mm512_mask_add_pd(eHi, liveHi, eHi, _mm512_mul_pd(vHi, vHi));
            sumLo[u] = _mm512_add_pd(sumLo[u], solo ? _mm512_mul_pd(vLo, wLo) : vLo);
            sumHi[u] = _mm512_add_pd(sumHi[u], solo ? _mm512_mul_pd(vHi, wHi) : vHi);
        }

        // Frames 2(t - 7) and 2(t - 7) + 1 have passed the last split: what each left is band 8, and its
        // sum is complete.
        if (t < kNineBandSplits - 1) continue;
        for (int u = 0; u < 2; ++u) {
            const uint32_t f = 2 * (t - (kNineBandSplits - 1)) + u;
            if (f >= frames) break;
            const __m128 rest = _mm256_extractf128_ps(rHi[u], 1);
            const __m128d v = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(rest, rest)), g8);
            e8 = _mm_add_pd(e8, _mm_mul_pd(v, v));
            const __m128d last = _mm256_extractf128_pd(_mm512_extractf64x4_pd(sumHi[u], 1), 1);
            const __m128 out = _mm_cvtpd_ps(_mm_add_pd(last, solo ? _mm_mul_pd(v, w8) : v));
            float* done = x + std::size_t(f) * stride;
            done[offset] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
            done[0] = _mm_cvtss_f32(out);
        }
    }

    // Lane 1 first: a channel alone keeps lane 0's memories, which are the same.
    _mm512_store_pd(z, zLo);
    _mm512_store_pd(z + 8, zHi);
    for (int l = 0; l < kNineBandSplits; ++l) {
        splits[l].z1[second] = z[2 * l + 1];
        splits[l].z1[j] = z[2 * l];
    }
    alignas(64) double e[18];
    _mm512_store_pd(e, eLo);
    _mm512_store_pd(e + 8, eHi);
    _mm_storeu_pd(e + 16, e8);
    for (int m = 0; m < kNineBands; ++m) energy[m] += second == j ? e[2 * m] : e[2 * m] + e[2 * m + 1];
}

} // namespace nineband

} // namespace vantorel
