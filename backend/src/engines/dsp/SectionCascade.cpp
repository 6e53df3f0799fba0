#include "engines/dsp/SectionCascade.h"

// GCC 12's AVX headers start some forms from an undefined vector and then warn that it may be used
// uninitialised; nothing here reads such a lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

bool sectionCascadeAvx512Supported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

namespace {

// The lanes of the sections i with t - n < i <= t: those whose frame (pair) t - i is one of the first n.
inline uint32_t liveLanes(uint32_t t, uint32_t n) noexcept {
    uint32_t live = t < 7 ? (1u << (2 * (t + 1))) - 1 : 0xFFFFu;
    if (t >= n) live &= ~((1u << (2 * (t - n + 1))) - 1);
    return live;
}

} // namespace

// Section i's two channels in lanes 2i and 2i + 1: sections 0-3 in the low vectors, 4-7 in the high ones.
// At step t section i takes frames 2(t - i) and 2(t - i) + 1 (A and B), one after the other through its
// memories: B's path waits on A's only for the memories, so two frames cost little more than one step's
// chain. After each step the narrowed outputs of both frames move up one section, the new frames entering
// lanes 0 and 1. Every lane does Biquad::run's operations in the same order, frame after frame, without
// fused multiply-adds (the file is built without contraction); lanes whose frame lies outside the block
// (the first and last steps) leave their memories alone.
[[gnu::target("avx512f,avx512vl")]] void runSectionCascadePairAvx512(const CascadeSection* sections, int count,
                                                                     double* z1, double* z2, float* out,
                                                                     const float* in, uint32_t frames,
                                                                     std::size_t stride, std::ptrdiff_t offset) noexcept {
    if (count <= 0 || count > kCascadeMostSections || frames == 0) return;
    alignas(64) double b0[16] = {}, b1[16] = {}, b2[16] = {}, a1[16] = {}, a2[16] = {}, m1[16] = {}, m2[16] = {};
    for (int i = 0; i < count; ++i) {
        for (int lane = 0; lane < 2; ++lane) {
            b0[2 * i + lane] = sections[i].b0;
            b1[2 * i + lane] = sections[i].b1;
            b2[2 * i + lane] = sections[i].b2;
            a1[2 * i + lane] = sections[i].a1;
            a2[2 * i + lane] = sections[i].a2;
            m1[2 * i + lane] = z1[2 * i + lane];
            m2[2 * i + lane] = z2[2 * i + lane];
        }
    }
    const __m512d b0Lo = _mm512_load_pd(b0), b0Hi = _mm512_load_pd(b0 + 8);
    const __m512d b1Lo = _mm512_load_pd(b1), b1Hi = _mm512_load_pd(b1 + 8);
    const __m512d b2Lo = _mm512_load_pd(b2), b2Hi = _mm512_load_pd(b2 + 8);
    const __m512d a1Lo = _mm512_load_pd(a1), a1Hi = _mm512_load_pd(a1 + 8);
    const __m512d a2Lo = _mm512_load_pd(a2), a2Hi = _mm512_load_pd(a2 + 8);
    __m512d z1Lo = _mm512_load_pd(m1), z1Hi = _mm512_load_pd(m1 + 8);
    __m512d z2Lo = _mm512_load_pd(m2), z2Hi = _mm512_load_pd(m2 + 8);
    // [0] frame A, [1] frame B.
    __m256 xLo[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, xHi[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    const __m256i enterLo = _mm256_setr_epi32(8, 9, 0, 1, 2, 3, 4, 5);
    const __m256i carryHi = _mm256_setr_epi32(6, 7, 8, 9, 10, 11, 12, 13);
    const uint32_t used = (1u << (2 * count)) - 1;
    const uint32_t last = static_cast<uint32_t>(count) - 1;   // the section frames leave from

    alignas(32) float leaving[16];
    const uint32_t pairs = (frames + 1) / 2;   // frame A of each pair; frame B of the first frames / 2
    const uint32_t steps = pairs + last;
    for (uint32_t t = 0; t < steps; ++t) {
        const uint32_t live[2] = {used & liveLanes(t, pairs), used & liveLanes(t, frames / 2)};
        for (int u = 0; u < 2; ++u) {
            const uint32_t f = 2 * t + u;
            const std::size_t at = std::size_t(f) * stride;
            const __m128 entering = f < frames ? _mm_set_ps(0.0f, 0.0f, in[at + offset], in[at]) : _mm_setzero_ps();
            xHi[u] = _mm256_permutex2var_ps(xLo[u], carryHi, xHi[u]);
            xLo[u] = _mm256_permutex2var_ps(xLo[u], enterLo, _mm256_castps128_ps256(entering));
        }
        for (int u = 0; u < 2; ++u) {
            const __mmask8 liveLo = static_cast<__mmask8>(live[u]), liveHi = static_cast<__mmask8>(live[u] >> 8);
            const __m512d xdLo = _mm512_cvtps_pd(xLo[u]), xdHi = _mm512_cvtps_pd(xHi[u]);
            const __m512d yLo = _mm512_add_pd(_mm512_mul_pd(b0Lo, xdLo), z1Lo);
            const __m512d yHi = _mm512_add_pd(_mm512_mul_pd(b0Hi, xdHi), z1Hi);
            z1Lo = _mm512_mask_add_pd(z1Lo, liveLo, _mm512_sub_pd(_mm512_mul_pd(b1Lo, xdLo), _mm512_mul_pd(a1Lo, yLo)),
                                      z2Lo);
            z1Hi = _mm512_mask_add_pd(z1Hi, liveHi, _mm512_sub_pd(_mm512_mul_pd(b1Hi, xdHi), _mm512_mul_pd(a1Hi, yHi)),
                                      z2Hi);
            z2Lo = _mm512_mask_sub_pd(z2Lo, liveLo, _mm512_mul_pd(b2Lo, xdLo), _mm512_mul_pd(a2Lo, yLo));
            z2Hi = _mm512_mask_sub_pd(z2Hi, liveHi, _mm512_mul_pd(b2Hi, xdHi), _mm512_mul_pd(a2Hi, yHi));
            xLo[u] = _mm512_cvtpd_ps(yLo);   // each section's output is a float
            xHi[u] = _mm512_cvtpd_ps(yHi);
        }

        // Frames 2(t - last) and 2(t - last) + 1 have passed the last section.
        if (t < last) continue;
        for (int u = 0; u < 2; ++u) {
            const uint32_t f = 2 * (t - last) + u;
            if (f >= frames) break;
            _mm256_store_ps(leaving, xLo[u]);
            _mm256_store_ps(leaving + 8, xHi[u]);
            const std::size_t done = std::size_t(f) * stride;
            out[done + offset] = leaving[2 * last + 1];
            out[done] = leaving[2 * last];
        }
    }
    _mm512_store_pd(m1, z1Lo);
    _mm512_store_pd(m1 + 8, z1Hi);
    _mm512_store_pd(m2, z2Lo);
    _mm512_store_pd(m2 + 8, z2Hi);
    for (int i = 0; i < 2 * count; ++i) {
        z1[i] = m1[i];
        z2[i] = m2[i];
    }
}

} // namespace vantorel
