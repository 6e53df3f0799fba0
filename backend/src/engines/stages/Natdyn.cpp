#include "engines/stages/Natdyn.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <immintrin.h>

namespace vantorel {

namespace {

constexpr int kBands = 3;
// Time constants and crossovers of slower rates would degenerate: such rates count as this one.
constexpr double kLowestRate = 8000.0;
// A fast envelope below this (about -50 dBFS) is never boosted: attacks in the noise floor are no punch.
constexpr double kQuietestAttack = 0.003;

// First-order low-pass crossover at fc: b0 and a1 of y = b0 x + z; z = b0 x - a1 y.
void designCrossover(double& b0, double& a1, double fc, double rate) noexcept {
    fc = std::clamp(fc, 10.0, 0.49 * rate);
    const double k = std::tan(std::numbers::pi * fc / rate);
    relaxedStore(b0, k / (1.0 + k));
    relaxedStore(a1, 2.0 * k / (1.0 + k) - 1.0);
}

inline float crossover(double b0, double a1, float x, double& z) noexcept {
    const double xb = b0 * x;
    const double y = xb + z;
    z = xb - a1 * y;
    return static_cast<float>(y);
}

// What one block reads of the coefficients, loaded whole once.
struct Coefficients {
    double exponentScale, thresholdRatio, attack, release, punch, slowRelease, crest;
    double lowB0, lowA1, highB0, highA1;
    // From this ratio on every band's boost is its cap, whatever its weight: ratio^(w x scale) reaches
    // maxGain^w exactly when ratio^scale reaches maxGain. Attacks mostly start there, and recognising it
    // spares the power (whose approximation would only blur the cap).
    double ratioAtCap;
};

// One block's boost rule per band: the exponent weight and the cap after the crest-factor guard.
struct BandRule {
    double weight;
    double cap;
};

// The boost of one band in one frame, once its fast envelope is above the threshold: the ratio's power,
// at most the band's cap, added to every processed channel of the frame as (G - 1) x the band.
[[gnu::always_inline]] inline void boostBand(double fast, double reference, const BandRule& rule, const Coefficients& k, double& gainPeak,
                      float* frame, const float* band, uint32_t n) noexcept {
    double gain = rule.cap;
    if (fast < k.ratioAtCap * reference) {
        const double ratio = fast / reference;
        const float exponent = static_cast<float>(rule.weight * k.exponentScale);
        gain = std::min(gain, static_cast<double>(fastPow(static_cast<float>(ratio), exponent)));
    }
    gainPeak = gain > gainPeak ? gain : gainPeak;
    const double extra = gain - 1.0;
    for (uint32_t c = 0; c < n; ++c) frame[c] = static_cast<float>(frame[c] + extra * band[c]);
}

// One frame split into its bands per channel, and each band's largest magnitude over the channels.
template <uint32_t kChannels>
[[gnu::always_inline]] inline void splitFrame(const Coefficients& k, const float* frame, uint32_t n, double* lowZ,
                                              double* highZ, float (&band)[kBands][8], float (&peak)[kBands]) noexcept {
    peak[0] = peak[1] = peak[2] = 0.0f;
    for (uint32_t c = 0; c < (kChannels != 0 ? kChannels : n); ++c) {
        const float x = frame[c];
        const float low = crossover(k.lowB0, k.lowA1, x, lowZ[c]);
        const float rest = x - low;
        const float mid = crossover(k.highB0, k.highA1, rest, highZ[c]);
        const float high = rest - mid;
        band[0][c] = low;
        band[1][c] = mid;
        band[2][c] = high;
        peak[0] = std::max(peak[0], std::fabs(low));
        peak[1] = std::max(peak[1], std::fabs(mid));
        peak[2] = std::max(peak[2], std::fabs(high));
    }
}

// The per-frame work. kChannels fixes the processed channel count at compile time (0: taken from `n`), so
// the common mono and stereo cases keep the crossover memories in registers.
template <uint32_t kChannels>
void runBlock(NatdynState& s, const Coefficients& k, const std::array<BandRule, kBands>& rules, float* samples,
              uint32_t frames, uint32_t stride, uint32_t processed) noexcept {
    const uint32_t n = kChannels != 0 ? kChannels : processed;
    double lowZ[8], highZ[8];
    for (uint32_t c = 0; c < n; ++c) {
        lowZ[c] = s.lowZ[c];
        highZ[c] = s.highZ[c];
    }
    double fast[kBands], slow[kBands], hold[kBands], meanSquare[kBands], gainPeak[kBands];
    for (int b = 0; b < kBands; ++b) {
        fast[b] = s.fast[b];
        slow[b] = s.slow[b];
        hold[b] = s.peakHold[b];
        meanSquare[b] = s.meanSquare[b];
        gainPeak[b] = s.bandGainPeak[b];
    }

    float* frame = samples;
    for (uint32_t f = 0; f < frames; ++f, frame += stride) {
        float band[kBands][8];
        float peak[kBands];
        splitFrame<kChannels>(k, frame, n, lowZ, highZ, band, peak);
        // Unrolled, the three bands' memories stay in registers instead of on the stack.
#pragma GCC unroll 3
        for (int b = 0; b < kBands; ++b) {
            const double v = peak[b];
            // Each rule picks its coefficient by the sign of the step; written with max and min, which give
            // the same values, it needs no branch on noise-like material.
            const double towardFast = v - fast[b];
            fast[b] += std::max(towardFast, 0.0) * k.attack + std::min(towardFast, 0.0) * k.release;
            const double towardSlow = v - slow[b];
            slow[b] += std::max(towardSlow, 0.0) * k.punch + std::min(towardSlow, 0.0) * k.slowRelease;
            hold[b] = std::max(v, hold[b] + std::min(v - hold[b], 0.0) * k.crest);
            meanSquare[b] += (v * v - meanSquare[b]) * k.crest;

            const double reference = std::max(slow[b], 1e-9) * k.thresholdRatio;
            // fast > reference exactly when fast / reference > 1: the division is only paid for an attack.
            if (fast[b] > reference && fast[b] >= kQuietestAttack && rules[b].weight > 0.0)
                boostBand(fast[b], reference, rules[b], k, gainPeak[b], frame, band[b], n);
        }
    }

    for (uint32_t c = 0; c < n; ++c) {
        s.lowZ[c] = lowZ[c];
        s.highZ[c] = highZ[c];
    }
    for (int b = 0; b < kBands; ++b) {
        s.fast[b] = fast[b];
        s.slow[b] = slow[b];
        s.peakHold[b] = hold[b];
        s.meanSquare[b] = meanSquare[b];
        s.bandGainPeak[b] = gainPeak[b];
    }
}

// fastLog2, fastExp2 and fastPow on four float lanes: step for step the operations of the scalar forms, so
// each lane gives exactly their result.
[[gnu::target("avx"), gnu::always_inline]] inline __m128 fastLog2Lanes(__m128 a) noexcept {
    const __m128i bits = _mm_castps_si128(a);
    const __m128 e = _mm_cvtepi32_ps(
        _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xFF)), _mm_set1_epi32(127)));
    const __m128 c = _mm_sub_ps(
        _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F800000))),
        _mm_set1_ps(1.0f));
    __m128 poly = _mm_sub_ps(_mm_set1_ps(0.32118898f), _mm_mul_ps(_mm_set1_ps(0.08213072f), c));
    poly = _mm_add_ps(_mm_set1_ps(-0.6777840f), _mm_mul_ps(c, poly));
    poly = _mm_add_ps(_mm_set1_ps(1.4387257f), _mm_mul_ps(c, poly));
    const __m128 result = _mm_add_ps(e, _mm_mul_ps(c, poly));
    const __m128 normal = _mm_cmpgt_ps(a, _mm_set1_ps(1e-12f));
    return _mm_blendv_ps(_mm_set1_ps(kFastLog2Floor), result, normal);
}

[[gnu::target("avx"), gnu::always_inline]] inline __m128 fastExp2Lanes(__m128 x) noexcept {
    const __m128 t = _mm_add_ps(x, _mm_set1_ps(0.5f));
    __m128i n = _mm_cvttps_epi32(t);
    n = _mm_add_epi32(n, _mm_castps_si128(_mm_cmplt_ps(t, _mm_cvtepi32_ps(n))));   // floor: one down when truncated up
    const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(n));
    __m128 p = _mm_add_ps(_mm_set1_ps(0.0555041f), _mm_mul_ps(f, _mm_set1_ps(0.00961812f)));
    p = _mm_add_ps(_mm_set1_ps(0.2402265f), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(0.6931472f), _mm_mul_ps(f, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(f, p));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    __m128 result = _mm_mul_ps(p, scale);
    result = _mm_blendv_ps(result, _mm_set1_ps(0x1p126f), _mm_cmpge_ps(x, _mm_set1_ps(126.0f)));
    return _mm_and_ps(result, _mm_cmpgt_ps(x, _mm_set1_ps(-126.0f)));
}

[[gnu::target("avx"), gnu::always_inline]] inline __m128 fastPowLanes(__m128 a, __m128 b) noexcept {
    return _mm_and_ps(fastExp2Lanes(_mm_mul_ps(fastLog2Lanes(a), b)), _mm_cmpgt_ps(a, _mm_setzero_ps()));
}

// The same work with the three bands' envelopes side by side in the lanes of one AVX vector (lane 3 idle),
// where the processor has AVX: lane for lane the same operations in the same order as runBlock (no fused
// multiply-add), so both give the same samples, at about a third of the envelope instructions.
template <uint32_t kChannels>
[[gnu::target("avx")]] void runBlockWide(NatdynState& s, const Coefficients& k, const std::array<BandRule, kBands>& rules,
                                         float* samples, uint32_t frames, uint32_t stride, uint32_t processed) noexcept {
    const uint32_t n = kChannels != 0 ? kChannels : processed;
    double lowZ[8] = {}, highZ[8] = {};
    for (uint32_t c = 0; c < n; ++c) {
        lowZ[c] = s.lowZ[c];
        highZ[c] = s.highZ[c];
    }
    __m256d fast = _mm256_set_pd(0.0, s.fast[2], s.fast[1], s.fast[0]);
    __m256d slow = _mm256_set_pd(0.0, s.slow[2], s.slow[1], s.slow[0]);
    __m256d hold = _mm256_set_pd(0.0, s.peakHold[2], s.peakHold[1], s.peakHold[0]);
    __m256d meanSquare = _mm256_set_pd(0.0, s.meanSquare[2], s.meanSquare[1], s.meanSquare[0]);
    __m256d gainPeak = _mm256_set_pd(1.0, s.bandGainPeak[2], s.bandGainPeak[1], s.bandGainPeak[0]);
    const __m256d caps = _mm256_set_pd(1.0, rules[2].cap, rules[1].cap, rules[0].cap);
    const __m256d ratioAtCap = _mm256_set1_pd(k.ratioAtCap);
    const __m128 exponents =
        _mm_set_ps(0.0f, static_cast<float>(rules[2].weight * k.exponentScale),
                   static_cast<float>(rules[1].weight * k.exponentScale), static_cast<float>(rules[0].weight * k.exponentScale));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d attack = _mm256_set1_pd(k.attack);
    const __m256d release = _mm256_set1_pd(k.release);
    const __m256d punch = _mm256_set1_pd(k.punch);
    const __m256d slowRelease = _mm256_set1_pd(k.slowRelease);
    const __m256d fastFlip = _mm256_xor_pd(attack, release);       // the bits in which the two differ
    const __m256d slowFlip = _mm256_xor_pd(punch, slowRelease);
    const __m256d crest = _mm256_set1_pd(k.crest);
    const __m256d floor = _mm256_set1_pd(1e-9);
    const __m256d threshold = _mm256_set1_pd(k.thresholdRatio);
    const __m256d quietest = _mm256_set1_pd(kQuietestAttack);
    // Lanes whose band may be boosted at all (weight above 0); lane 3 never.
    const __m256d boostable = _mm256_cmp_pd(_mm256_set_pd(0.0, rules[2].weight, rules[1].weight, rules[0].weight), zero,
                                            _CMP_GT_OQ);

    // Stereo: both channels' crossovers side by side in the two lanes of SSE2 vectors, lane for lane the
    // operations of crossover() and splitFrame().
    const __m128d lowB0 = _mm_set1_pd(k.lowB0), lowA1 = _mm_set1_pd(k.lowA1);
    const __m128d highB0 = _mm_set1_pd(k.highB0), highA1 = _mm_set1_pd(k.highA1);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128d lowPair = _mm_set_pd(lowZ[1], lowZ[0]);
    __m128d highPair = _mm_set_pd(highZ[1], highZ[0]);

    // The block in slices: first every frame's bands and envelopes (recursions from frame to frame, with
    // no branch), noting the frames in which some band attacks; then the boosts of those frames, which
    // depend on nothing of each other and so overlap, where between the envelope steps they would not.
    constexpr uint32_t kSlice = 64;
    alignas(32) double fastAt[kSlice][4];
    alignas(32) double referenceAt[kSlice][4];
    alignas(32) double attackingAt[kSlice][4];   // all ones in the lanes whose band attacks
    int lanesAt[kSlice];
    uint32_t attacks[kSlice];
    __m128 bandPairAt[kSlice][kBands];
    float bandAt[kChannels == 2 ? 1 : kSlice][kBands][8];
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        float* const first = samples + std::size_t(start) * stride;
        uint32_t attacking = 0;
        float* frame = first;
        for (uint32_t i = 0; i < count; ++i, frame += stride) {
            __m256d v;
            if constexpr (kChannels == 2) {
                const __m128 x = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(frame)));
                const __m128d xb = _mm_mul_pd(lowB0, _mm_cvtps_pd(x));
                const __m128d lowY = _mm_add_pd(xb, lowPair);
                lowPair = _mm_sub_pd(xb, _mm_mul_pd(lowA1, lowY));
                const __m128 low = _mm_cvtpd_ps(lowY);
                const __m128 rest = _mm_sub_ps(x, low);
                const __m128d rb = _mm_mul_pd(highB0, _mm_cvtps_pd(rest));
                const __m128d midY = _mm_add_pd(rb, highPair);
                highPair = _mm_sub_pd(rb, _mm_mul_pd(highA1, midY));
                const __m128 mid = _mm_cvtpd_ps(midY);
                const __m128 high = _mm_sub_ps(rest, mid);
                bandPairAt[i][0] = low;
                bandPairAt[i][1] = mid;
                bandPairAt[i][2] = high;
                // Left magnitudes in one vector, right ones in another (lane 3 is 0 in both), then the larger.
                const __m128 lowMid = _mm_and_ps(_mm_movelh_ps(low, mid), magnitude);
                const __m128 highs = _mm_and_ps(high, magnitude);
                const __m128 left = _mm_shuffle_ps(lowMid, highs, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 right = _mm_shuffle_ps(lowMid, highs, _MM_SHUFFLE(3, 1, 3, 1));
                v = _mm256_cvtps_pd(_mm_max_ps(left, right));
            } else {
                float peak[kBands];
                splitFrame<kChannels>(k, frame, n, lowZ, highZ, bandAt[i], peak);
                v = _mm256_cvtps_pd(_mm_set_ps(0.0f, peak[2], peak[1], peak[0]));
            }
            // The step times the coefficient its direction picks: the same value as runBlock's sum of the
            // two one-sided products (one of which is 0), with a shorter chain from one frame to the next.
            // Either coefficient by its bits: the release one with the bits that differ flipped where rising.
            // (As a blend of two constants, the compiler turned the choice into a branch per lane.)
            const __m256d fastRising = _mm256_cmp_pd(fast, v, _CMP_LT_OQ);
            const __m256d fastStep = _mm256_xor_pd(release, _mm256_and_pd(fastRising, fastFlip));
            fast = _mm256_add_pd(fast, _mm256_mul_pd(_mm256_sub_pd(v, fast), fastStep));
            const __m256d slowRising = _mm256_cmp_pd(v, slow, _CMP_GT_OQ);
            const __m256d slowStep = _mm256_xor_pd(slowRelease, _mm256_and_pd(slowRising, slowFlip));
            slow = _mm256_add_pd(slow, _mm256_mul_pd(_mm256_sub_pd(v, slow), slowStep));
            const __m256d holdFall = _mm256_mul_pd(_mm256_min_pd(_mm256_sub_pd(v, hold), zero), crest);
            hold = _mm256_max_pd(v, _mm256_add_pd(hold, holdFall));
            const __m256d towardSquare = _mm256_sub_pd(_mm256_mul_pd(v, v), meanSquare);
            meanSquare = _mm256_add_pd(meanSquare, _mm256_mul_pd(towardSquare, crest));

            const __m256d reference = _mm256_mul_pd(_mm256_max_pd(slow, floor), threshold);
            const __m256d attackingLanes = _mm256_and_pd(
                _mm256_and_pd(_mm256_cmp_pd(fast, reference, _CMP_GT_OQ), _mm256_cmp_pd(fast, quietest, _CMP_GE_OQ)),
                boostable);
            _mm256_store_pd(fastAt[i], fast);
            _mm256_store_pd(referenceAt[i], reference);
            _mm256_store_pd(attackingAt[i], attackingLanes);
            lanesAt[i] = _mm256_movemask_pd(attackingLanes);
            attacks[attacking] = i;
            attacking += lanesAt[i] != 0 ? 1 : 0;
        }

        for (uint32_t a = 0; a < attacking; ++a) {
            const uint32_t i = attacks[a];
            const int lanes = lanesAt[i];
            frame = first + std::size_t(i) * stride;
            const __m256d fastNow = _mm256_load_pd(fastAt[i]);
            const __m256d reference = _mm256_load_pd(referenceAt[i]);
            const __m256d attackingLanes = _mm256_load_pd(attackingAt[i]);
            // As boostBand, for every lane at once.
            const __m256d atCap = _mm256_cmp_pd(fastNow, _mm256_mul_pd(ratioAtCap, reference), _CMP_GE_OQ);
            const __m256d ratio = _mm256_div_pd(fastNow, reference);
            const __m256d power = _mm256_cvtps_pd(fastPowLanes(_mm256_cvtpd_ps(ratio), exponents));
            // The caps where at them, by bits (a blend with the constant caps became branches per lane).
            const __m256d gain =
                _mm256_or_pd(_mm256_and_pd(atCap, caps), _mm256_andnot_pd(atCap, _mm256_min_pd(power, caps)));
            const __m256d raised = _mm256_and_pd(_mm256_cmp_pd(gain, gainPeak, _CMP_GT_OQ), attackingLanes);
            gainPeak = _mm256_or_pd(_mm256_and_pd(raised, gain), _mm256_andnot_pd(raised, gainPeak));
            alignas(32) double extra[4];
            _mm256_store_pd(extra, _mm256_sub_pd(gain, one));
            for (int b = 0; b < kBands; ++b) {
                if (!(lanes & (1 << b))) continue;
                if constexpr (kChannels == 2) {
                    const __m128d samplesNow =
                        _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(frame))));
                    const __m128d boosted =
                        _mm_add_pd(samplesNow, _mm_mul_pd(_mm_set1_pd(extra[b]), _mm_cvtps_pd(bandPairAt[i][b])));
                    _mm_store_sd(reinterpret_cast<double*>(frame), _mm_castps_pd(_mm_cvtpd_ps(boosted)));
                } else {
                    for (uint32_t c = 0; c < n; ++c)
                        frame[c] = static_cast<float>(frame[c] + extra[b] * bandAt[i][b][c]);
                }
            }
        }
    }

    if constexpr (kChannels == 2) {
        _mm_storel_pd(&lowZ[0], lowPair);
        _mm_storeh_pd(&lowZ[1], lowPair);
        _mm_storel_pd(&highZ[0], highPair);
        _mm_storeh_pd(&highZ[1], highPair);
    }
    for (uint32_t c = 0; c < n; ++c) {
        s.lowZ[c] = lowZ[c];
        s.highZ[c] = highZ[c];
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, fast);
    std::copy_n(lanes, kBands, s.fast);
    _mm256_store_pd(lanes, slow);
    std::copy_n(lanes, kBands, s.slow);
    _mm256_store_pd(lanes, hold);
    std::copy_n(lanes, kBands, s.peakHold);
    _mm256_store_pd(lanes, meanSquare);
    std::copy_n(lanes, kBands, s.meanSquare);
    _mm256_store_pd(lanes, gainPeak);
    std::copy_n(lanes, kBands, s.bandGainPeak);
}

bool hasAvx() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

// Decided once, before any audio thread runs.
const bool kAvxSupported = hasAvx();

bool memoriesRanAway(const NatdynState& s, uint32_t processed) noexcept {
    return anyRunaway(s.lowZ, processed, kLargestSignalMemory) | anyRunaway(s.highZ, processed, kLargestSignalMemory) |
           anyRunaway(s.fast, kBands, kLargestDetectorLevel) | anyRunaway(s.slow, kBands, kLargestDetectorLevel) |
           anyRunaway(s.peakHold, kBands, kLargestDetectorLevel) | anyRunaway(s.meanSquare, kBands, kLargestDetectorPower);
}

void clearMemories(NatdynState& s) noexcept {
    std::fill(std::begin(s.lowZ), std::end(s.lowZ), 0.0);
    std::fill(std::begin(s.highZ), std::end(s.highZ), 0.0);
    for (int b = 0; b < kBands; ++b) {
        s.fast[b] = 0.0;
        s.slow[b] = 0.0;
        s.peakHold[b] = 0.0;
        s.meanSquare[b] = 0.0;
    }
}

} // namespace

NatdynSettings copyNatdynParams(const NatdynParams& p) noexcept {
    return NatdynSettings{relaxedLoad(p.amount),    relaxedLoad(p.max_db),    relaxedLoad(p.thresh_db),
                          relaxedLoad(p.attack_ms), relaxedLoad(p.punch_ms),  relaxedLoad(p.release_ms),
                          relaxedLoad(p.guard),     relaxedLoad(p.lo_split),  relaxedLoad(p.hi_split),
                          relaxedLoad(p.lo_weight), relaxedLoad(p.mid_weight), relaxedLoad(p.hi_weight)};
}

void NatdynState::configure(const NatdynSettings& p, double rate) noexcept {
    const double e = std::max(rate, kLowestRate);
    // On the values as given: a setter has clamped them already, a caller with raw values has not.
    relaxedStore(active, uint8_t{p.amount > 1e-6 && p.max_db > 1e-6});
    relaxedStore(exponentScale, 2.0 * std::clamp(p.amount, 0.0, 1.0));
    relaxedStore(maxGain, std::pow(10.0, 0.05 * std::clamp(p.max_db, 0.0, 12.0)));
    relaxedStore(thresholdRatio, std::pow(10.0, 0.05 * std::clamp(p.thresh_db, 1.0, 12.0)));
    const double releaseMs = std::clamp(p.release_ms, 5.0, 100.0);
    relaxedStore(attack, 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.attack_ms, 0.1, 5.0) * e)));
    relaxedStore(release, 1.0 - std::exp(-1000.0 / (e * releaseMs)));
    relaxedStore(punch, 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.punch_ms, 5.0, 50.0) * e)));
    relaxedStore(slowRelease, 1.0 - std::exp(-1.0 / (releaseMs * 0.003 * e)));
    // The peak hold's decay and the mean square's averaging: 1 - exp(-0.5 / rate), a window of about 2 s,
    // long enough for the crest factor to see the space between hits.
    relaxedStore(crestCoefficient, 1.0 - std::exp(-0.5 / e));
    relaxedStore(guard, std::clamp(p.guard, 0.0, 1.0));
    relaxedStore(weight[0], std::clamp(p.lo_weight, 0.0, 2.0));
    relaxedStore(weight[1], std::clamp(p.mid_weight, 0.0, 2.0));
    relaxedStore(weight[2], std::clamp(p.hi_weight, 0.0, 2.0));
    designCrossover(lowB0, lowA1, std::clamp(p.lo_split, 80.0, 400.0), e);
    designCrossover(highB0, highA1, std::clamp(p.hi_split, 1500.0, std::min(6000.0, 0.45 * e)), e);
}

void NatdynState::reset() noexcept {
    clearMemories(*this);
    for (double& peak : bandGainPeak) peak = 1.0;
}

NatdynBands NatdynState::split(float sample, uint32_t c) noexcept {
    const float low = crossover(relaxedLoad(lowB0), relaxedLoad(lowA1), sample, lowZ[c]);
    const float rest = sample - low;
    const float mid = crossover(relaxedLoad(highB0), relaxedLoad(highA1), rest, highZ[c]);
    return {low, mid, rest - mid};
}

void NatdynState::process(float* samples, uint32_t frames, uint32_t channels) noexcept {
    processBlock(samples, frames, channels, kAvxSupported);
}

void NatdynState::processPortable(float* samples, uint32_t frames, uint32_t channels) noexcept {
    processBlock(samples, frames, channels, false);
}

void NatdynState::processBlock(float* samples, uint32_t frames, uint32_t channels, bool wide) noexcept {
    if (relaxedLoad(active) == 0 || channels == 0) return;
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    // The crest factor's memories as this block found them, for a block that turns out to be no sound.
    double heldPeaks[kBands], heldSquares[kBands];
    std::copy_n(peakHold, kBands, heldPeaks);
    std::copy_n(meanSquare, kBands, heldSquares);
    Coefficients k{relaxedLoad(exponentScale), relaxedLoad(thresholdRatio), relaxedLoad(attack),
                         relaxedLoad(release),       relaxedLoad(punch),          relaxedLoad(slowRelease),
                         relaxedLoad(crestCoefficient), relaxedLoad(lowB0),       relaxedLoad(lowA1),
                         relaxedLoad(highB0),        relaxedLoad(highA1),
                         std::numeric_limits<double>::infinity()};

    // Once per block: bands whose material is already spiky (a crest factor of 8 dB and more) get a
    // smaller exponent and cap, down to (1 - guard) of them from 16 dB on.
    const double guardNow = relaxedLoad(guard);
    const double gainLimit = relaxedLoad(maxGain);
    if (k.exponentScale > 0.0) k.ratioAtCap = std::pow(gainLimit, 1.0 / k.exponentScale);
    std::array<BandRule, kBands> rules;
    for (int b = 0; b < kBands; ++b) {
        double crest = 0.0;   // the crest factor in dB, divided by 8
        if (meanSquare[b] > 1e-20 && peakHold[b] > 1e-10) crest = 2.5 * std::log10(peakHold[b] / std::sqrt(meanSquare[b]));
        const double over = std::clamp(crest - 1.0, 0.0, 1.0);
        const double w = (1.0 - guardNow * over) * relaxedLoad(weight[b]);
        rules[b] = BandRule{w, std::pow(gainLimit, w)};
    }

    if (wide) {
        if (processed == 2)
            runBlockWide<2>(*this, k, rules, samples, frames, channels, processed);
        else
            runBlockWide<0>(*this, k, rules, samples, frames, channels, processed);
    } else {
        if (processed == 2)
            runBlock<2>(*this, k, rules, samples, frames, channels, processed);
        else
            runBlock<0>(*this, k, rules, samples, frames, channels, processed);
    }
    // One NaN or infinity would stay in the crossovers and envelopes for good and stop every boost, and
    // envelopes beyond any programme would hold the boosts back for seconds: they start again from rest.
    // The crest factor's memories span about 2 s and would take as long to learn the programme afresh, so
    // they take up again where the block found them, as if it had never come.
    if (memoriesRanAway(*this, processed)) {
        clearMemories(*this);
        std::copy_n(heldPeaks, kBands, peakHold);
        std::copy_n(heldSquares, kBands, meanSquare);
    }
}

void NatdynState::settle(const float* samples, uint32_t frames, uint32_t channels) noexcept {
    if (frames == 0 || channels == 0) return;
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    double lowKept[8], highKept[8];
    std::copy_n(lowZ, 8, lowKept);
    std::copy_n(highZ, 8, highKept);
    double largest[kBands] = {}, squares[kBands] = {};
    for (uint32_t f = 0; f < frames; ++f) {
        double peak[kBands] = {};
        for (uint32_t c = 0; c < processed; ++c) {
            const NatdynBands bands = split(samples[std::size_t(f) * channels + c], c);
            peak[0] = std::max(peak[0], static_cast<double>(std::fabs(bands.low)));
            peak[1] = std::max(peak[1], static_cast<double>(std::fabs(bands.mid)));
            peak[2] = std::max(peak[2], static_cast<double>(std::fabs(bands.high)));
        }
        for (int b = 0; b < kBands; ++b) {
            largest[b] = std::max(largest[b], peak[b]);
            squares[b] += peak[b] * peak[b];
        }
    }
    std::copy_n(lowKept, 8, lowZ);
    std::copy_n(highKept, 8, highZ);
    for (int b = 0; b < kBands; ++b) {
        // A block that is no sound says nothing of the programme's level: the stage then starts from rest.
        if (!std::isfinite(largest[b]) || !std::isfinite(squares[b])) continue;
        fast[b] = largest[b];
        slow[b] = largest[b];
        peakHold[b] = largest[b];
        meanSquare[b] = squares[b] / frames;
    }
}

void startNatdyn(DspState& state, const EngineConfig& config, const StageStart& start) {
    NatdynRegion& region = state.natdyn;
    region.object.configure(copyNatdynParams(config.natdyn), start.sampleRate);
    region.object.reset();
    relaxedStore(region.enabledMirror, uint8_t{config.natdyn.enabled});
    region.resetRequest.discard();
}

void serviceNatdynRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.natdyn.resetRequest.takeOnResume(state.stageRun[kFadeNatdyn])) state.natdyn.object.reset();
}

void logNatdynActivation(const EngineConfig& config, const StageStart& start) {
    const NatdynParams& p = config.natdyn;
    if (!p.enabled || !start.logger.information()) return;
    poco_information(start.logger,
                     Poco::format("VantorelEngine: Natural Vantorel active, amount %.2f, max %.1f dB", p.amount, p.max_db));
}

namespace {

constexpr std::array kKeys{
    realKey<NatdynParams>("amount", &NatdynParams::amount, 0.0, 1.0),
    realKey<NatdynParams>("max_db", &NatdynParams::max_db, 0.0, 12.0),
    realKey<NatdynParams>("thresh_db", &NatdynParams::thresh_db, 1.0, 12.0),
    realKey<NatdynParams>("attack_ms", &NatdynParams::attack_ms, 0.1, 5.0),
    realKey<NatdynParams>("punch_ms", &NatdynParams::punch_ms, 5.0, 50.0),
    realKey<NatdynParams>("release_ms", &NatdynParams::release_ms, 5.0, 100.0),
    realKey<NatdynParams>("guard", &NatdynParams::guard, 0.0, 1.0),
    realKey<NatdynParams>("lo_split", &NatdynParams::lo_split, 80.0, 400.0),
    realKey<NatdynParams>("hi_split", &NatdynParams::hi_split, 1500.0, 6000.0),
    realKey<NatdynParams>("lo_weight", &NatdynParams::lo_weight, 0.0, 2.0),
    realKey<NatdynParams>("mid_weight", &NatdynParams::mid_weight, 0.0, 2.0),
    realKey<NatdynParams>("hi_weight", &NatdynParams::hi_weight, 0.0, 2.0),
};

// Configure hook, whether audio runs or not: the processing object is configured from the record and
// the rate at once; memories stay.
void natdynParamChanged(const StageSetter& setter, int) {
    setter.state.natdyn.object.configure(copyNatdynParams(setter.config.natdyn), setter.sampleRate);
}

} // namespace

std::span<const ParamKey<NatdynParams>> natdynParamKeys() noexcept { return kKeys; }

void applyNatdynParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<NatdynParams>* entry = findParamKey(natdynParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.natdyn, *entry, value, setter.sampleRate);
    natdynParamChanged(setter, entry->effect);
}

void natdynSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.natdyn.resetRequest.post();
}

} // namespace vantorel
