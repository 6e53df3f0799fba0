#include "engines/stages/Expander.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/DspLanes.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <emmintrin.h>

namespace vantorel {

namespace {

// The level the detector never reads below: digital silence then sits at the floor instead of at a
// power of zero.
constexpr float kLevelFloor = 1e-9f;

void clearEnvelopes(ExpanderState& s) noexcept {
    for (float& envelope : s.envelope) envelope = 0.0f;
}

} // namespace

void designExpander(ExpanderState& s, const ExpanderParams& p, double rate) noexcept {
    relaxedStore(s.attack, timeCoefficient(relaxedLoad(p.attack_ms), rate));
    relaxedStore(s.release, timeCoefficient(relaxedLoad(p.release_ms), rate));
    relaxedStore(s.threshold, dbToLinear(relaxedLoad(p.threshold_db)));
    relaxedStore(s.floor, dbToLinear(relaxedLoad(p.range_db)));
    // A ratio of exactly 1 would give the exponent 0 and the power 1 everywhere: kept just above.
    relaxedStore(s.exponent, std::max(relaxedLoad(p.ratio), 1.0001) - 1.0);
}

namespace {

// What one block runs with, read once and spread over the lanes.
struct ExpanderBlock {
    __m128 attack, attackRest, release, releaseRest, threshold, floor, exponent;
};

// The gain for the level in each lane: the expansion below the threshold, never under the floor. With
// no lane below it (the usual case on programme) every gain is 1, and the power is not needed.
[[gnu::always_inline]] inline __m128 gainOf(const ExpanderBlock& k, __m128 level) noexcept {
    const __m128 below = _mm_cmplt_ps(level, k.threshold);
    if (_mm_movemask_ps(below) == 0) return _mm_set1_ps(1.0f);
    const __m128 power = fastPowLanes(_mm_div_ps(level, k.threshold), k.exponent);
    return select(below, _mm_max_ps(power, k.floor), _mm_set1_ps(1.0f));
}

// One frame's step of the detector: the envelopes followed from the samples' magnitudes, and the level
// they give. Branch-free: whether the envelope rises or falls is as good as random on programme, and a
// mispredicted branch per sample would cost more than the rest of the step.
[[gnu::always_inline]] inline __m128 detect(const ExpanderBlock& k, __m128 in, __m128& env) noexcept {
    const __m128 a = _mm_and_ps(_mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), in);
    const __m128 rising = _mm_cmple_ps(env, a);
    env = _mm_add_ps(_mm_mul_ps(select(rising, k.attack, k.release), env),
                     _mm_mul_ps(select(rising, k.attackRest, k.releaseRest), a));
    // max(env, 1e-9) in this operand order reads the floor for a NaN envelope.
    return _mm_max_ps(env, _mm_set1_ps(kLevelFloor));
}

inline __m128 loadPair(const float* p) noexcept {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
}
inline void storePair(float* p, __m128 v) noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }

// Lanes that carry no channel never reach the meters.
void keepUsedLanes(bool alone, __m128 levels, __m128 gains, __m128& levelMax, __m128& gainMin) noexcept {
    const __m128 used = _mm_castsi128_ps(alone ? _mm_set_epi32(0, 0, 0, -1) : _mm_set_epi32(0, 0, -1, -1));
    levelMax = select(used, levels, levelMax);
    gainMin = select(used, gains, gainMin);
}

// Channels j and j + 1 side by side in the two low lanes of a float vector; adjacent channels are
// adjacent in an interleaved frame, so one 64-bit load takes both. The block in slices: per frame the
// detector (a recursion from frame to frame), then the gains two frames to a vector (independent of each
// other, so they overlap) and the samples scaled by them.
constexpr uint32_t kSlice = 64;

void runPair(ExpanderState& s, const ExpanderBlock& k, float* samples, uint32_t frames, std::size_t stride,
             uint32_t j, __m128& levelMax, __m128& gainMin) noexcept {
    __m128 env = _mm_set_ps(0.0f, 0.0f, s.envelope[j + 1], s.envelope[j]);
    __m128 levels = levelMax;
    // Both frame halves start from the lanes' minima; a level is never NaN and a gain never NaN nor 0, so
    // the order in which the minima are taken changes nothing.
    __m128 gains = _mm_movelh_ps(gainMin, gainMin);
    alignas(16) float level[2 * kSlice];   // frame i, channel lane l at 2 i + l
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        const float* in = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, in += stride) {
            const __m128 l = detect(k, loadPair(in), env);
            levels = _mm_max_ps(levels, l);
            storePair(level + 2 * i, l);
        }
        float* x = samples + std::size_t(start) * stride;
        uint32_t i = 0;
        for (; i + 1 < count; i += 2, x += 2 * stride) {
            const __m128 gain = gainOf(k, _mm_load_ps(level + 2 * i));
            gains = _mm_min_ps(gains, gain);
            const __m128 out = _mm_mul_ps(_mm_loadh_pi(loadPair(x), reinterpret_cast<const __m64*>(x + stride)), gain);
            storePair(x, out);
            _mm_storeh_pi(reinterpret_cast<__m64*>(x + stride), out);
        }
        if (i < count) {
            // A last odd frame in both halves, so that the minima take nothing else.
            const __m128 l = loadPair(level + 2 * i);
            const __m128 gain = gainOf(k, _mm_movelh_ps(l, l));
            gains = _mm_min_ps(gains, gain);
            storePair(x, _mm_mul_ps(loadPair(x), gain));
        }
    }
    s.envelope[j] = _mm_cvtss_f32(env);
    s.envelope[j + 1] = _mm_cvtss_f32(_mm_shuffle_ps(env, env, 1));
    keepUsedLanes(false, levels, _mm_min_ps(gains, _mm_movehl_ps(gains, gains)), levelMax, gainMin);
}

// A last odd channel in lane 0, frame by frame.
void runAlone(ExpanderState& s, const ExpanderBlock& k, float* x, uint32_t frames, std::size_t stride, uint32_t j,
              __m128& levelMax, __m128& gainMin) noexcept {
    __m128 env = _mm_set_ss(s.envelope[j]);
    __m128 levels = levelMax;
    __m128 gains = gainMin;
    for (uint32_t f = 0; f < frames; ++f, x += stride) {
        const __m128 in = _mm_load_ss(x);
        const __m128 level = detect(k, in, env);
        levels = _mm_max_ps(levels, level);
        const __m128 gain = gainOf(k, level);
        gains = _mm_min_ps(gains, gain);
        _mm_store_ss(x, _mm_mul_ps(in, gain));
    }
    s.envelope[j] = _mm_cvtss_f32(env);
    keepUsedLanes(true, levels, gains, levelMax, gainMin);
}

float largestLane(__m128 v) noexcept {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}

float smallestLane(__m128 v) noexcept {
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
}

} // namespace

void expanderStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    ExpanderState& s = state.expander;
    const float attack = static_cast<float>(relaxedLoad(s.attack));
    const float release = static_cast<float>(relaxedLoad(s.release));
    ExpanderBlock k;
    k.attack = _mm_set1_ps(attack);
    k.attackRest = _mm_set1_ps(1.0f - attack);
    k.release = _mm_set1_ps(release);
    k.releaseRest = _mm_set1_ps(1.0f - release);
    k.threshold = _mm_set1_ps(static_cast<float>(relaxedLoad(s.threshold)));
    k.floor = _mm_set1_ps(static_cast<float>(relaxedLoad(s.floor)));
    k.exponent = _mm_set1_ps(static_cast<float>(relaxedLoad(s.exponent)));
    const float meterStart = relaxedLoad(s.expanderLevel);
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);

    __m128 levelMax = _mm_set1_ps(meterStart);
    __m128 gainMin = _mm_set1_ps(s.blockGainMin);
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2)
        runPair(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
    if (j < processed) runAlone(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);

    // One NaN or infinity would stay in the envelope until the next start and freeze the gate, and an
    // envelope beyond any programme would take seconds to come back: every envelope restarts, and
    // the level meter keeps what it held before this block.
    float level = largestLane(levelMax);
    if (anyRunaway(s.envelope, processed, kLargestDetectorLevel)) {
        clearEnvelopes(s);
        level = meterStart;
    }
    relaxedStore(s.expanderLevel, level);
    s.blockGainMin = smallestLane(gainMin);
}

void startExpander(DspState& state, const EngineConfig& config, const StageStart& start) {
    ExpanderState& s = state.expander;
    const ExpanderParams& p = config.expander;
    clearEnvelopes(s);
    s.enabledMirror = p.enabled ? 1 : 0;
    relaxedStore(s.expanderGain, 1.0f);
    s.blockGainMin = 1.0f;
    designExpander(s, p, start.sampleRate);
    s.clearMemories.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Expander/Gate disabled");
        return;
    }
    poco_information(log, Poco::format("VantorelEngine: Expander/Gate active, threshold=%.1f dB, ratio=%.1f:1, "
                                       "atk=%.1f ms, rel=%.0f ms, range=%.1f dB",
                                       p.threshold_db, p.ratio, p.attack_ms, p.release_ms, p.range_db));
}

void serviceExpanderRequests(DspState& state, const EngineConfig&) noexcept {
    ExpanderState& s = state.expander;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeExpander])) clearEnvelopes(s);
}

namespace {

constexpr std::array kKeys{
    realKey<ExpanderParams>("threshold_db", &ExpanderParams::threshold_db, -90.0, 0.0),
    realKey<ExpanderParams>("ratio", &ExpanderParams::ratio, 1.0, 100.0),
    realKey<ExpanderParams>("attack_ms", &ExpanderParams::attack_ms, 0.05, 100.0),
    realKey<ExpanderParams>("release_ms", &ExpanderParams::release_ms, 1.0, 5000.0),
    realKey<ExpanderParams>("range_db", &ExpanderParams::range_db, -80.0, 0.0),
};

// Design hook, while audio runs: the stage's coefficients are recomputed; envelopes stay.
void expanderParamChanged(const StageSetter& setter, int) {
    designExpander(setter.state.expander, setter.config.expander, setter.sampleRate);
}

} // namespace

std::span<const ParamKey<ExpanderParams>> expanderParamKeys() noexcept { return kKeys; }

void applyExpanderParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<ExpanderParams>* entry = findParamKey(expanderParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.expander, *entry, value, setter.sampleRate);
    if (setter.running) expanderParamChanged(setter, entry->effect);
}

void expanderSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.expander.clearMemories.post();
}

} // namespace vantorel
