#include "engines/stages/Desser.h"

#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/CompressorGainSlice.h"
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

constexpr float kLevelFloor = 1e-9f;

void clearMemories(DesserState& s) noexcept {
    clearBiquadState(s.sidechain);
    for (float& envelope : s.envelope) envelope = 0.0f;
}

// What one block runs with, read once and spread over the lanes.
struct DesserBlock {
    __m128d b0, b1, b2, a1, a2;
    __m128 attack, attackRest, release, releaseRest, threshold, slope, floor;
    __m128d thresholdD, inverseThreshold, floorD;
    CompressorLawLanes law;   // designed from the slope and prog of this block
};

// The block in slices: per frame the split filter and the detector (recursions from frame to frame),
// then the gains of the whole slice (independent of each other, so they overlap: the classic law two
// frames to a vector, the program-dependent one through the compressors' slice computer), then per
// frame the band scaled back into the sample.
constexpr uint32_t kSlice = 64;

struct DesserSlice {
    alignas(16) float band[2 * kSlice];    // frame i, channel lane l at 2 i + l
    alignas(16) float level[2 * kSlice];
    alignas(16) float gain[2 * kSlice];
    __m128d levelPairs[kSlice];
    __m128d gainPairs[kSlice];
};

inline __m128 loadPair(const float* p) noexcept {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
}
inline void storePair(float* p, __m128 v) noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }

// Channels j and j + 1 side by side: the filter in the two lanes of a double vector, the detector and
// gain in the two low lanes of a float vector (adjacent channels are adjacent in an interleaved frame, so
// one 64-bit load takes both). Alone runs a last odd channel in both lanes, which come out the same.
// Branch-free: whether the envelope rises or falls is as good as random on programme.
template <bool Alone, bool ProgramDependent>
void runPair(DesserState& s, const DesserBlock& k, float* samples, uint32_t frames, std::size_t stride, uint32_t j,
             float& levelMax, float& gainMin) noexcept {
    const uint32_t second = Alone ? j : j + 1;
    __m128d z1 = _mm_set_pd(s.sidechain.z1[second], s.sidechain.z1[j]);
    __m128d z2 = _mm_set_pd(s.sidechain.z2[second], s.sidechain.z2[j]);
    __m128 env = _mm_set_ps(0.0f, 0.0f, s.envelope[second], s.envelope[j]);
    __m128 levels = _mm_set1_ps(levelMax);
    __m128 gains = _mm_set1_ps(gainMin);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 tiny = _mm_set1_ps(kLevelFloor);
    const __m128 one = _mm_set1_ps(1.0f);
    const auto load = [](const float* p) {
        if constexpr (Alone) {
            const __m128 v = _mm_load_ss(p);
            return _mm_unpacklo_ps(v, v);
        } else {
            return loadPair(p);
        }
    };

    DesserSlice slice;
    for (uint32_t start = 0; start < frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, frames - start);
        float* x = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, x += stride) {
            const __m128d xd = _mm_cvtps_pd(load(x));
            const __m128d y = _mm_add_pd(_mm_mul_pd(k.b0, xd), z1);
            z1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(k.b1, xd), _mm_mul_pd(k.a1, y)), z2);
            z2 = _mm_sub_pd(_mm_mul_pd(k.b2, xd), _mm_mul_pd(k.a2, y));
            const __m128 e = _mm_cvtpd_ps(y);
            const __m128 a = _mm_and_ps(absMask, e);
            const __m128 rising = _mm_cmple_ps(env, a);
            env = _mm_add_ps(_mm_mul_ps(select(rising, k.attack, k.release), env),
                             _mm_mul_ps(select(rising, k.attackRest, k.releaseRest), a));
            // max(env, 1e-9) in this operand order reads the floor for a NaN envelope.
            const __m128 level = _mm_max_ps(env, tiny);
            levels = _mm_max_ps(levels, level);
            storePair(slice.band + 2 * i, e);
            storePair(slice.level + 2 * i, level);
        }

        if constexpr (ProgramDependent) {
            for (uint32_t i = 0; i < count; ++i) slice.levelPairs[i] = _mm_cvtps_pd(loadPair(slice.level + 2 * i));
            compressorGainSlice(slice.levelPairs, slice.gainPairs, count, k.thresholdD, k.inverseThreshold, k.law);
            for (uint32_t i = 0; i < count; ++i)
                storePair(slice.gain + 2 * i, _mm_cvtpd_ps(_mm_max_pd(slice.gainPairs[i], k.floorD)));
        } else {
            // Two frames to a vector; an odd last frame computes a stale neighbour that nothing reads.
            // Where neither frame is over the threshold (the usual case on programme) both gains are 1,
            // and the power is not needed.
            for (uint32_t i = 0; i < count; i += 2) {
                const __m128 level = _mm_load_ps(slice.level + 2 * i);
                const __m128 above = _mm_cmplt_ps(k.threshold, level);
                if (_mm_movemask_ps(above) == 0) {
                    _mm_store_ps(slice.gain + 2 * i, one);
                    continue;
                }
                const __m128 power = fastPowLanes(_mm_div_ps(k.threshold, level), k.slope);
                _mm_store_ps(slice.gain + 2 * i, select(above, _mm_max_ps(power, k.floor), one));
            }
        }

        // Only the band above the split is scaled; below it the sample passes untouched.
        x = samples + std::size_t(start) * stride;
        for (uint32_t i = 0; i < count; ++i, x += stride) {
            const __m128 gain = loadPair(slice.gain + 2 * i);
            gains = _mm_min_ps(gains, gain);
            const __m128d band = _mm_cvtps_pd(loadPair(slice.band + 2 * i));
            const __m128d scaled = _mm_sub_pd(_mm_mul_pd(_mm_cvtps_pd(gain), band), band);
            const __m128d sum = _mm_add_pd(_mm_cvtps_pd(load(x)), scaled);
            const __m128 out = _mm_cvtpd_ps(sum);
            if constexpr (Alone)
                _mm_store_ss(x, out);
            else
                storePair(x, out);
        }
    }
    // Lane 1 first: a channel alone keeps lane 0's values, which are the same.
    _mm_storeh_pd(&s.sidechain.z1[second], z1);
    _mm_storel_pd(&s.sidechain.z1[j], z1);
    _mm_storeh_pd(&s.sidechain.z2[second], z2);
    _mm_storel_pd(&s.sidechain.z2[j], z2);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, env);
    s.envelope[second] = lanes[1];
    s.envelope[j] = lanes[0];
    // Lanes 2 and 3 carry no channel.
    _mm_store_ps(lanes, levels);
    levelMax = std::max(lanes[0], lanes[1]);
    _mm_store_ps(lanes, gains);
    gainMin = std::min(lanes[0], lanes[1]);
}

template <bool ProgramDependent>
void runChannels(DesserState& s, const DesserBlock& k, const StageBlock& block, float& levelMax,
                 float& gainMin) noexcept {
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    uint32_t j = 0;
    for (; j + 1 < processed; j += 2)
        runPair<false, ProgramDependent>(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
    if (j < processed)
        runPair<true, ProgramDependent>(s, k, block.samples + j, block.frames, block.channels, j, levelMax, gainMin);
}

} // namespace

void designDesser(DesserState& s, const DesserParams& p, double rate) noexcept {
    designHighpass(s.sidechain, rate, relaxedLoad(p.freq), 0.707);
    relaxedStore(s.attack, timeCoefficient(relaxedLoad(p.attack_ms), rate));
    relaxedStore(s.release, timeCoefficient(relaxedLoad(p.release_ms), rate));
    relaxedStore(s.threshold, dbToLinear(relaxedLoad(p.threshold_db)));
    relaxedStore(s.floor, dbToLinear(relaxedLoad(p.range_db)));
    const double ratio = std::max(relaxedLoad(p.ratio), 1.0001);
    relaxedStore(s.slope, (ratio - 1.0) / ratio);
}

void desserStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    DesserState& s = state.desser;
    DesserBlock k;
    const Biquad::Coefficients filter = s.sidechain.coefficients();
    k.b0 = _mm_set1_pd(filter.b0);
    k.b1 = _mm_set1_pd(filter.b1);
    k.b2 = _mm_set1_pd(filter.b2);
    k.a1 = _mm_set1_pd(filter.a1);
    k.a2 = _mm_set1_pd(filter.a2);
    const float attack = static_cast<float>(relaxedLoad(s.attack));
    const float release = static_cast<float>(relaxedLoad(s.release));
    k.attack = _mm_set1_ps(attack);
    k.attackRest = _mm_set1_ps(1.0f - attack);
    k.release = _mm_set1_ps(release);
    k.releaseRest = _mm_set1_ps(1.0f - release);
    const double threshold = relaxedLoad(s.threshold);
    const double floor = relaxedLoad(s.floor);
    const double slope = relaxedLoad(s.slope);
    k.threshold = _mm_set1_ps(static_cast<float>(threshold));
    k.floor = _mm_set1_ps(static_cast<float>(floor));
    k.slope = _mm_set1_ps(static_cast<float>(slope));
    k.thresholdD = _mm_set1_pd(threshold);
    k.inverseThreshold = _mm_set1_pd(1.0 / threshold);
    k.floorD = _mm_set1_pd(floor);
    const double prog = relaxedLoad(s.prog);
    const bool programDependent = prog > 0.0;
    // The law depends on the slope and prog only; working it out per block keeps prog a plain copy.
    if (programDependent) {
        const CompressorLaw law = designCompressorLaw(slope, prog);
        k.law = CompressorLawLanes(law, law);
    }

    const float meterStart = relaxedLoad(s.desserLevel);
    float levelMax = meterStart;
    float gainMin = s.blockGainMin;
    if (programDependent)
        runChannels<true>(s, k, block, levelMax, gainMin);
    else
        runChannels<false>(s, k, block, levelMax, gainMin);

    // A NaN or infinity in the filter or an envelope would stay there until the next start, and a filter far
    // beyond full scale or an envelope beyond any programme would take seconds to come back: every channel
    // restarts from rest, and the level meter keeps what it held before this block.
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    float level = levelMax;
    if (sectionRunaway(s.sidechain, processed, kLargestSignalMemory) |
        anyRunaway(s.envelope, processed, kLargestDetectorLevel)) {
        clearMemories(s);
        level = meterStart;
    }
    relaxedStore(s.desserLevel, level);
    s.blockGainMin = gainMin;
}

void startDesser(DspState& state, const EngineConfig& config, const StageStart& start) {
    DesserState& s = state.desser;
    const DesserParams& p = config.desser;
    clearMemories(s);
    s.enabledMirror = p.enabled ? 1 : 0;
    relaxedStore(s.desserGain, 1.0f);
    s.blockGainMin = 1.0f;
    s.prog = std::clamp(p.prog, 0.0, 1.0);
    designDesser(s, p, start.sampleRate);
    s.clearMemories.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: De-Esser disabled");
        return;
    }
    poco_information(log, Poco::format("VantorelEngine: De-Esser active, split @ %.0f Hz, threshold=%.1f dB, "
                                       "ratio=%.1f:1, atk=%.2f ms, rel=%.0f ms, range=%.1f dB",
                                       p.freq, p.threshold_db, p.ratio, p.attack_ms, p.release_ms, p.range_db));
}

void serviceDesserRequests(DspState& state, const EngineConfig&) noexcept {
    DesserState& s = state.desser;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeDesser])) clearMemories(s);
}

namespace {

enum DesserEffect { kDesign, kProg };

constexpr std::array kKeys{
    realKey<DesserParams>("freq", &DesserParams::freq, fixedLimit(1000.0), rateLimit(0.45), kDesign),
    realKey<DesserParams>("threshold_db", &DesserParams::threshold_db, -60.0, 0.0, kDesign),
    realKey<DesserParams>("ratio", &DesserParams::ratio, 1.0, 20.0, kDesign),
    realKey<DesserParams>("attack_ms", &DesserParams::attack_ms, 0.05, 50.0, kDesign),
    realKey<DesserParams>("release_ms", &DesserParams::release_ms, 1.0, 1000.0, kDesign),
    realKey<DesserParams>("range_db", &DesserParams::range_db, -40.0, 0.0, kDesign),
    realKey<DesserParams>("prog", &DesserParams::prog, 0.0, 1.0, kProg),
};

// Design hook, while audio runs: the side-chain filter and the coefficients are recomputed; memories
// stay.
void desserDesign(const StageSetter& setter) {
    designDesser(setter.state.desser, setter.config.desser, setter.sampleRate);
}

void desserParamChanged(const StageSetter& setter, int effect) {
    if (effect == kProg) {
        relaxedStore(setter.state.desser.prog, setter.config.desser.prog);  // no new design
    } else {
        desserDesign(setter);
    }
}

} // namespace

std::span<const ParamKey<DesserParams>> desserParamKeys() noexcept { return kKeys; }

void applyDesserParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DesserParams>* entry = findParamKey(desserParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.desser, *entry, value, setter.sampleRate);
    if (setter.running) desserParamChanged(setter, entry->effect);
}

void desserSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.desser.clearMemories.post();
}

} // namespace vantorel
