#include "engines/stages/Dyneq.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/DspLanes.h"
#include "engines/dsp/DspLanesAvx2.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

// GCC 12's AVX-512 headers start their masked forms from an undefined vector and then warn that it may
// be used uninitialised; only AVX2 forms are used here, the warning is noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

namespace {

void clearBandEnvelopes(DyneqState& s, int band) noexcept {
    for (float& envelope : s.envelope[band]) envelope = 0.0f;
}

void clearMemories(DyneqState& s) noexcept {
    for (int k = 0; k < kDyneqBandCount; ++k) {
        clearBiquadState(s.bands[k]);
        clearBandEnvelopes(s, k);
    }
}

// --- The four bands side by side ---------------------------------------------------------------------
// Band k sits in lane k: the band-pass filters in two double vectors (bands 0 and 1, bands 2 and 3), the
// detectors and gains in one float vector. Each lane takes the same steps as one band on its own would.
//
// Legend: b0..a2 the filters' coefficients per half; on the lanes of the bands that are on (all ones).

struct DyneqBlock {
    __m128d b0[2], b1[2], b2[2], a1[2], a2[2];
    __m128d onHalf[2];
    __m128 on;
    __m128 attack, attackRest, release, releaseRest;
    __m128 threshold, floor, slope;
};

// The block in slices, two channels at a time: per frame the four filters and the four detectors of both
// channels (recursions from frame to frame; the two channels' chains overlap), then per frame and channel
// the gains and the bands' shares added back into the sample. Alone runs a last odd channel by itself;
// AllOn drops the masks that keep a band that is off where it was.
constexpr uint32_t kSlice = 64;

// One channel's filter memories and envelopes while a block runs.
struct DyneqChannel {
    __m128d z1[2], z2[2];
    __m128 env;
};

DyneqChannel loadChannel(const DyneqState& s, uint32_t c) noexcept {
    DyneqChannel ch;
    for (int h = 0; h < 2; ++h) {
        ch.z1[h] = _mm_set_pd(s.bands[2 * h + 1].z1[c], s.bands[2 * h].z1[c]);
        ch.z2[h] = _mm_set_pd(s.bands[2 * h + 1].z2[c], s.bands[2 * h].z2[c]);
    }
    ch.env = _mm_set_ps(s.envelope[3][c], s.envelope[2][c], s.envelope[1][c], s.envelope[0][c]);
    return ch;
}

void storeChannel(DyneqState& s, const DyneqChannel& ch, uint32_t c) noexcept {
    for (int h = 0; h < 2; ++h) {
        _mm_storel_pd(&s.bands[2 * h].z1[c], ch.z1[h]);
        _mm_storeh_pd(&s.bands[2 * h + 1].z1[c], ch.z1[h]);
        _mm_storel_pd(&s.bands[2 * h].z2[c], ch.z2[h]);
        _mm_storeh_pd(&s.bands[2 * h + 1].z2[c], ch.z2[h]);
    }
    alignas(16) float envelopes[4];
    _mm_store_ps(envelopes, ch.env);
    for (int b = 0; b < kDyneqBandCount; ++b) s.envelope[b][c] = envelopes[b];
}

// One frame of one channel through the filters and detectors: the band signals and levels into the slice.
template <bool AllOn>
[[gnu::always_inline]] inline void detect(DyneqChannel& ch, const DyneqBlock& k, float sample, float* band,
                                          float* level, __m128& levels) noexcept {
    const __m128d xd = _mm_set1_pd(static_cast<double>(sample));
    __m128d y[2];
    for (int h = 0; h < 2; ++h) {
        y[h] = _mm_add_pd(_mm_mul_pd(k.b0[h], xd), ch.z1[h]);
        __m128d n1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(k.b1[h], xd), _mm_mul_pd(k.a1[h], y[h])), ch.z2[h]);
        __m128d n2 = _mm_sub_pd(_mm_mul_pd(k.b2[h], xd), _mm_mul_pd(k.a2[h], y[h]));
        if constexpr (!AllOn) {
            n1 = select(k.onHalf[h], n1, ch.z1[h]);
            n2 = select(k.onHalf[h], n2, ch.z2[h]);
        }
        ch.z1[h] = n1;
        ch.z2[h] = n2;
    }
    const __m128 e = _mm_movelh_ps(_mm_cvtpd_ps(y[0]), _mm_cvtpd_ps(y[1]));
    _mm_store_ps(band, e);
    const __m128 magnitude = _mm_and_ps(_mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), e);
    const __m128 rising = _mm_cmple_ps(ch.env, magnitude);
    __m128 next = _mm_add_ps(_mm_mul_ps(select(rising, k.attack, k.release), ch.env),
                             _mm_mul_ps(select(rising, k.attackRest, k.releaseRest), magnitude));
    if constexpr (!AllOn) next = select(k.on, next, ch.env);
    ch.env = next;
    // max(env, 1e-9) in this operand order reads 1e-9 for a NaN envelope.
    const __m128 bandLevel = _mm_max_ps(ch.env, _mm_set1_ps(1e-9f));
    __m128 raised = _mm_max_ps(levels, bandLevel);
    if constexpr (!AllOn) raised = select(k.on, raised, levels);
    levels = raised;
    _mm_store_ps(level, bandLevel);
}

// The gains of one frame of one channel and the sample with the bands' shares added.
template <bool AllOn>
[[gnu::always_inline]] inline float applyGains(const DyneqBlock& k, float sample, const float* band,
                                               const float* level, __m128& gains) noexcept {
    const __m128 e = _mm_load_ps(band);
    const __m128 bandLevel = _mm_load_ps(level);
    __m128 above = _mm_cmplt_ps(k.threshold, bandLevel);
    if constexpr (!AllOn) above = _mm_and_ps(above, k.on);
    const __m128 power = fastPowLanes(_mm_div_ps(k.threshold, bandLevel), k.slope);
    const __m128 gain = select(above, _mm_max_ps(power, k.floor), _mm_set1_ps(1.0f));
    gains = _mm_min_ps(gains, gain);
    __m128 share = _mm_sub_ps(_mm_mul_ps(gain, e), e);
    if constexpr (!AllOn) share = _mm_and_ps(share, k.on);
    // In band order, as one band after another would add them.
    __m128 sum = _mm_add_ss(share, _mm_shuffle_ps(share, share, _MM_SHUFFLE(1, 1, 1, 1)));
    sum = _mm_add_ss(sum, _mm_movehl_ps(share, share));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(share, share, _MM_SHUFFLE(3, 3, 3, 3)));
    return sample + _mm_cvtss_f32(sum);
}

template <bool AllOn, bool Alone>
void runPair(DyneqState& s, const DyneqBlock& k, float* samples, uint32_t frames, std::size_t stride, uint32_t j,
             __m128& levelMax, __m128& gainMin) noexcept {
    DyneqChannel first = loadChannel(s, j);
    DyneqChannel second = loadChannel(s, Alone ? j : j + 1);
    __m128 levels = levelMax;
    __m128 gains = gainMin;

    alignas(16) float band[kSlice][2][4];
    alignas(16) float level[kSlice][2][4];
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        const float* in = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, in += stride) {
            detect<AllOn>(first, k, in[0], band[i][0], level[i][0], levels);
            if constexpr (!Alone) detect<AllOn>(second, k, in[1], band[i][1], level[i][1], levels);
        }
        float* x = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, x += stride) {
            x[0] = applyGains<AllOn>(k, x[0], band[i][0], level[i][0], gains);
            if constexpr (!Alone) x[1] = applyGains<AllOn>(k, x[1], band[i][1], level[i][1], gains);
        }
    }

    storeChannel(s, first, j);
    if constexpr (!Alone) storeChannel(s, second, j + 1);
    levelMax = levels;
    gainMin = gains;
}

// --- Two channels at once in four-double and eight-float vectors, where the processor has AVX2 ------------
// The four filters of one channel in one double vector, the detectors and gains of both channels in one
// float vector (lanes 0-3 the first channel's bands, 4-7 the second's): the layout of the slice buffers.
// Compiled for AVX2 without fused multiply-adds, so every lane takes the same steps, rounded the same way,
// as in the SSE2 path, and both give the same samples bit for bit.

#define VANTOREL_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

VANTOREL_AVX2 __m256 joinWide(__m128 low, __m128 high) noexcept {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

VANTOREL_AVX2 __m256d joinWide(__m128d low, __m128d high) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

struct DyneqWide {
    __m256d b0, b1, b2, a1, a2, on;
    __m256 onBoth, attack, attackRest, release, releaseRest, threshold, floor, slope;
};

VANTOREL_AVX2 DyneqWide widen(const DyneqBlock& k) noexcept {
    DyneqWide w;
    w.b0 = joinWide(k.b0[0], k.b0[1]);
    w.b1 = joinWide(k.b1[0], k.b1[1]);
    w.b2 = joinWide(k.b2[0], k.b2[1]);
    w.a1 = joinWide(k.a1[0], k.a1[1]);
    w.a2 = joinWide(k.a2[0], k.a2[1]);
    w.on = joinWide(k.onHalf[0], k.onHalf[1]);
    w.onBoth = joinWide(k.on, k.on);
    w.attack = joinWide(k.attack, k.attack);
    w.attackRest = joinWide(k.attackRest, k.attackRest);
    w.release = joinWide(k.release, k.release);
    w.releaseRest = joinWide(k.releaseRest, k.releaseRest);
    w.threshold = joinWide(k.threshold, k.threshold);
    w.floor = joinWide(k.floor, k.floor);
    w.slope = joinWide(k.slope, k.slope);
    return w;
}

// One channel's four filters for one frame; y the band signals.
template <bool AllOn>
VANTOREL_AVX2 __m256d filterWide(const DyneqWide& w, float sample, __m256d& z1, __m256d& z2) noexcept {
    const __m256d xd = _mm256_set1_pd(static_cast<double>(sample));
    const __m256d y = _mm256_add_pd(_mm256_mul_pd(w.b0, xd), z1);
    __m256d n1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(w.b1, xd), _mm256_mul_pd(w.a1, y)), z2);
    __m256d n2 = _mm256_sub_pd(_mm256_mul_pd(w.b2, xd), _mm256_mul_pd(w.a2, y));
    if constexpr (!AllOn) {
        n1 = _mm256_blendv_pd(z1, n1, w.on);
        n2 = _mm256_blendv_pd(z2, n2, w.on);
    }
    z1 = n1;
    z2 = n2;
    return y;
}

template <bool AllOn>
[[gnu::target("avx2")]] void runPairAvx2(DyneqState& s, const DyneqBlock& k, float* samples, uint32_t frames,
                                         std::size_t stride, uint32_t j, __m128& levelMax,
                                         __m128& gainMin) noexcept {
    const DyneqWide w = widen(k);
    const DyneqChannel first = loadChannel(s, j);
    const DyneqChannel second = loadChannel(s, j + 1);
    __m256d z1[2] = {joinWide(first.z1[0], first.z1[1]), joinWide(second.z1[0], second.z1[1])};
    __m256d z2[2] = {joinWide(first.z2[0], first.z2[1]), joinWide(second.z2[0], second.z2[1])};
    __m256 env = joinWide(first.env, second.env);
    // Largest levels and smallest gains per band, each channel in its half: max and min take no NaN here
    // (the levels are at least 1e-9, the gains finite), so the halves merge at the end to the same values.
    __m256 levels = joinWide(levelMax, levelMax);
    __m256 gains = joinWide(gainMin, gainMin);
    const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 levelFloor = _mm256_set1_ps(1e-9f);
    const __m256 one = _mm256_set1_ps(1.0f);

    alignas(32) float band[kSlice][2][4];
    alignas(32) float level[kSlice][2][4];
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        const float* in = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, in += stride) {
            const __m256d y0 = filterWide<AllOn>(w, in[0], z1[0], z2[0]);
            const __m256d y1 = filterWide<AllOn>(w, in[1], z1[1], z2[1]);
            const __m256 e = joinWide(_mm256_cvtpd_ps(y0), _mm256_cvtpd_ps(y1));
            _mm256_store_ps(band[i][0], e);
            const __m256 magnitude = _mm256_and_ps(magnitudeMask, e);
            const __m256 rising = _mm256_cmp_ps(env, magnitude, _CMP_LE_OS);
            const __m256 keep = _mm256_blendv_ps(w.release, w.attack, rising);
            const __m256 rest = _mm256_blendv_ps(w.releaseRest, w.attackRest, rising);
            __m256 next = _mm256_add_ps(_mm256_mul_ps(keep, env), _mm256_mul_ps(rest, magnitude));
            if constexpr (!AllOn) next = _mm256_blendv_ps(env, next, w.onBoth);
            env = next;
            const __m256 bandLevel = _mm256_max_ps(env, levelFloor);
            __m256 raised = _mm256_max_ps(levels, bandLevel);
            if constexpr (!AllOn) raised = _mm256_blendv_ps(levels, raised, w.onBoth);
            levels = raised;
            _mm256_store_ps(level[i][0], bandLevel);
        }
        float* x = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, x += stride) {
            const __m256 e = _mm256_load_ps(band[i][0]);
            const __m256 bandLevel = _mm256_load_ps(level[i][0]);
            __m256 above = _mm256_cmp_ps(w.threshold, bandLevel, _CMP_LT_OS);
            if constexpr (!AllOn) above = _mm256_and_ps(above, w.onBoth);
            // No band over its threshold and every band signal finite: each gain is 1 and each share
            // 1 e - e = +0, so the sample gets +0 added, as below. The power is then not needed.
            if (_mm256_movemask_ps(_mm256_or_ps(above, _mm256_cmp_ps(e, e, _CMP_UNORD_Q))) == 0) {
                gains = _mm256_min_ps(gains, one);
                x[0] += 0.0f;
                x[1] += 0.0f;
                continue;
            }
            const __m256 power = fastPowWide(_mm256_div_ps(w.threshold, bandLevel), w.slope);
            const __m256 gain = _mm256_blendv_ps(one, _mm256_max_ps(power, w.floor), above);
            gains = _mm256_min_ps(gains, gain);
            __m256 share = _mm256_sub_ps(_mm256_mul_ps(gain, e), e);
            if constexpr (!AllOn) share = _mm256_and_ps(share, w.onBoth);
            // In band order within each channel's half, as one band after another would add them.
            __m256 sum = _mm256_add_ps(share, _mm256_shuffle_ps(share, share, _MM_SHUFFLE(1, 1, 1, 1)));
            sum = _mm256_add_ps(sum, _mm256_shuffle_ps(share, share, _MM_SHUFFLE(2, 2, 2, 2)));
            sum = _mm256_add_ps(sum, _mm256_shuffle_ps(share, share, _MM_SHUFFLE(3, 3, 3, 3)));
            x[0] += _mm256_cvtss_f32(sum);
            x[1] += _mm_cvtss_f32(_mm256_extractf128_ps(sum, 1));
        }
    }

    DyneqChannel out[2];
    for (int c = 0; c < 2; ++c) {
        for (int h = 0; h < 2; ++h) {
            out[c].z1[h] = h == 0 ? _mm256_castpd256_pd128(z1[c]) : _mm256_extractf128_pd(z1[c], 1);
            out[c].z2[h] = h == 0 ? _mm256_castpd256_pd128(z2[c]) : _mm256_extractf128_pd(z2[c], 1);
        }
        out[c].env = c == 0 ? _mm256_castps256_ps128(env) : _mm256_extractf128_ps(env, 1);
    }
    storeChannel(s, out[0], j);
    storeChannel(s, out[1], j + 1);
    levelMax = _mm_max_ps(_mm256_castps256_ps128(levels), _mm256_extractf128_ps(levels, 1));
    gainMin = _mm_min_ps(_mm256_castps256_ps128(gains), _mm256_extractf128_ps(gains, 1));
}

#undef VANTOREL_AVX2

template <bool AllOn>
void runChannels(DyneqState& s, const DyneqBlock& k, const StageBlock& block, bool wide, __m128& levelMax,
                 __m128& gainMin) noexcept {
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2) {
        if (wide)
            runPairAvx2<AllOn>(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
        else
            runPair<AllOn, false>(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
    }
    if (j < processed)
        runPair<AllOn, true>(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
}

inline __m128 lanes(const std::array<float, kDyneqBandCount>& v) noexcept { return _mm_loadu_ps(v.data()); }

bool memoriesRanAway(const DyneqState& s, uint32_t channels) noexcept {
    bool ranAway = false;
    for (int b = 0; b < kDyneqBandCount; ++b)
        ranAway |= sectionRunaway(s.bands[b], channels, kLargestSignalMemory) |
                   anyRunaway(s.envelope[b], channels, kLargestDetectorLevel);
    return ranAway;
}

} // namespace

void designDyneqBand(DyneqState& s, const DyneqBand& band, int32_t index, double rate) noexcept {
    designBandpass(s.bands[index], rate, relaxedLoad(band.freq), relaxedLoad(band.q));
    relaxedStore(s.attack[index], timeCoefficient(relaxedLoad(band.attack_ms), rate));
    relaxedStore(s.release[index], timeCoefficient(relaxedLoad(band.release_ms), rate));
    relaxedStore(s.threshold[index], dbToLinear(relaxedLoad(band.threshold_db)));
    relaxedStore(s.floor[index], dbToLinear(relaxedLoad(band.range_db)));
    const double ratio = std::max(relaxedLoad(band.ratio), 1.0001);
    relaxedStore(s.slope[index], (ratio - 1.0) / ratio);
}

bool dyneqAvx2Supported() noexcept { return __builtin_cpu_supports("avx2"); }

void dyneqStage(DspState& state, const EngineConfig&, const StageBlock& block, DyneqPath path) noexcept {
    DyneqState& s = state.dyneq;
    DyneqBlock k;
    bool bandOn[kDyneqBandCount];
    alignas(16) float on[4], attack[4], attackRest[4], release[4], releaseRest[4], threshold[4], floor[4],
        slope[4];
    Biquad::Coefficients filter[kDyneqBandCount];
    bool allOn = true;
    bool anyOn = false;
    for (int b = 0; b < kDyneqBandCount; ++b) {
        bandOn[b] = relaxedLoad(s.bandEnabledMirror[b]) != 0;
        allOn = allOn && bandOn[b];
        anyOn = anyOn || bandOn[b];
        on[b] = std::bit_cast<float>(bandOn[b] ? 0xFFFFFFFFu : 0u);
        filter[b] = s.bands[b].coefficients();
        attack[b] = static_cast<float>(relaxedLoad(s.attack[b]));
        release[b] = static_cast<float>(relaxedLoad(s.release[b]));
        attackRest[b] = 1.0f - attack[b];
        releaseRest[b] = 1.0f - release[b];
        threshold[b] = static_cast<float>(relaxedLoad(s.threshold[b]));
        floor[b] = static_cast<float>(relaxedLoad(s.floor[b]));
        slope[b] = static_cast<float>(relaxedLoad(s.slope[b]));
    }
    if (!anyOn) return;
    for (int h = 0; h < 2; ++h) {
        const Biquad::Coefficients& lo = filter[2 * h];
        const Biquad::Coefficients& hi = filter[2 * h + 1];
        k.b0[h] = _mm_set_pd(hi.b0, lo.b0);
        k.b1[h] = _mm_set_pd(hi.b1, lo.b1);
        k.b2[h] = _mm_set_pd(hi.b2, lo.b2);
        k.a1[h] = _mm_set_pd(hi.a1, lo.a1);
        k.a2[h] = _mm_set_pd(hi.a2, lo.a2);
        k.onHalf[h] = _mm_castsi128_pd(_mm_set_epi64x(bandOn[2 * h + 1] ? -1LL : 0LL, bandOn[2 * h] ? -1LL : 0LL));
    }
    k.on = _mm_load_ps(on);
    k.attack = _mm_load_ps(attack);
    k.attackRest = _mm_load_ps(attackRest);
    k.release = _mm_load_ps(release);
    k.releaseRest = _mm_load_ps(releaseRest);
    k.threshold = _mm_load_ps(threshold);
    k.floor = _mm_load_ps(floor);
    k.slope = _mm_load_ps(slope);

    std::array<float, kDyneqBandCount> meterStart;
    for (int b = 0; b < kDyneqBandCount; ++b) meterStart[b] = relaxedLoad(s.dyneqLevel[b]);
    __m128 levelMax = lanes(meterStart);
    __m128 gainMin = lanes(s.blockGainMin);
    // The processor decides, so every block of the process takes the same path.
    const bool wide = path == DyneqPath::Fastest && dyneqAvx2Supported();
    if (allOn)
        runChannels<true>(s, k, block, wide, levelMax, gainMin);
    else
        runChannels<false>(s, k, block, wide, levelMax, gainMin);

    alignas(16) float levels[4];
    _mm_store_ps(levels, levelMax);
    _mm_storeu_ps(s.blockGainMin.data(), gainMin);
    // A NaN or infinity in a filter or an envelope would stay there until the next start, and a filter far
    // beyond full scale or an envelope beyond any programme would take seconds to come back: every band of
    // every channel restarts from rest, and the level meters keep what they held before this block.
    if (memoriesRanAway(s, std::min(block.channels, kMaxStageChannels))) {
        clearMemories(s);
        std::copy(meterStart.begin(), meterStart.end(), levels);
    }
    for (int b = 0; b < kDyneqBandCount; ++b) relaxedStore(s.dyneqLevel[b], levels[b]);
}

void startDyneq(DspState& state, const EngineConfig& config, const StageStart& start) {
    DyneqState& s = state.dyneq;
    const DyneqParams& p = config.dyneq;
    s.enabledMirror = p.enabled ? 1 : 0;
    for (int b = 0; b < kDyneqBandCount; ++b) {
        clearBiquadState(s.bands[b]);
        s.bandEnabledMirror[b] = p.bands[b].enabled ? 1 : 0;
        relaxedStore(s.dyneqGain[b], 1.0f);
        s.blockGainMin[b] = 1.0f;
        clearBandEnvelopes(s, b);
        designDyneqBand(s, p.bands[b], b, start.sampleRate);
        s.bandEnvelopeReset[b].discard();
    }
    s.clearMemories.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Dynamic EQ disabled");
        return;
    }
    const DyneqBand& first = p.bands[0];
    poco_information(log, Poco::format("VantorelEngine: Dynamic EQ active, bands @ %.0f / %.0f / %.0f / %.0f Hz "
                                       "(threshold %.1f dB / ratio %.1f:1 / range %.1f dB)",
                                       p.bands[0].freq, p.bands[1].freq, p.bands[2].freq, p.bands[3].freq,
                                       first.threshold_db, first.ratio, first.range_db));
}

void serviceDyneqRequests(DspState& state, const EngineConfig&) noexcept {
    DyneqState& s = state.dyneq;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeDyneq])) clearMemories(s);
    // A band that is off keeps its filter where it was; cleared with its envelopes, the band switched on
    // again starts from silence instead of ringing out what it heard before it went off.
    for (int b = 0; b < kDyneqBandCount; ++b) {
        if (!s.bandEnvelopeReset[b].take()) continue;
        clearBandEnvelopes(s, b);
        clearBiquadState(s.bands[b]);
    }
}

namespace {

enum DyneqBandEffect { kDesign, kBandSwitch };

constexpr std::array kBandKeys{
    realKey<DyneqBand>("freq", &DyneqBand::freq, fixedLimit(20.0), rateLimit(0.45), kDesign),
    realKey<DyneqBand>("q", &DyneqBand::q, 0.1, 18.0, kDesign),
    realKey<DyneqBand>("threshold_db", &DyneqBand::threshold_db, -80.0, 0.0, kDesign),
    realKey<DyneqBand>("ratio", &DyneqBand::ratio, 1.0, 50.0, kDesign),
    realKey<DyneqBand>("attack_ms", &DyneqBand::attack_ms, 0.05, 200.0, kDesign),
    realKey<DyneqBand>("release_ms", &DyneqBand::release_ms, 1.0, 5000.0, kDesign),
    realKey<DyneqBand>("range_db", &DyneqBand::range_db, -40.0, 0.0, kDesign),
    switchKey<DyneqBand>("enabled", &DyneqBand::enabled, kBandSwitch),
};

// Design hook, while audio runs: the band's filter and coefficients are recomputed; memories stay.
void dyneqBandChanged(const StageSetter& setter, int32_t band) {
    designDyneqBand(setter.state.dyneq, setter.config.dyneq.bands[band], band, setter.sampleRate);
}

// Action hook, while audio runs, after the band's switch was mirrored: its eight envelopes restart at
// zero (no new design).
void dyneqBandSwitched(const StageSetter& setter, int32_t band) {
    setter.state.dyneq.bandEnvelopeReset[band].post();
}

} // namespace

std::span<const ParamKey<DyneqBand>> dyneqBandKeys() noexcept { return kBandKeys; }

void applyDyneqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<DyneqBand>* entry = findParamKey(dyneqBandKeys(), key);
    if (entry == nullptr) return;
    DyneqBand& params = setter.config.dyneq.bands[band];
    const bool before = params.enabled;
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    if (entry->effect == kBandSwitch) {
        const bool on = params.enabled;
        uint8_t& mirror = setter.state.dyneq.bandEnabledMirror[band];
        // Only a real switch clears the band: a preset or bank applying every key gives most bands the
        // value they already have, and clearing a band in gain reduction would let a burst through.
        // Reset first, mirror second: a band switched on again finds the envelopes its switch-off cleared.
        if (on != before || on != (relaxedLoad(mirror) != 0)) dyneqBandSwitched(setter, band);
        relaxedStore(mirror, uint8_t{on});
    } else {
        dyneqBandChanged(setter, band);
    }
}

void dyneqSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.dyneq.clearMemories.post();
}

} // namespace vantorel
