#include "engines/stages/Msc.h"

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
#include <string>

namespace vantorel {

namespace {

// One half's values for a block: coefficients in locals, envelopes advanced in place and stored back.
struct HalfRun {
    bool on;
    int mode;
    double attack, release, attackAuto, releaseAuto, threshold, makeup;
    CompressorLaw law;
    float peak, ms;
    float meterStart;
    float levelMax;
    float gainMin = 1.0f;

    HalfRun(const MscHalf& h, bool enabled, float levelMeter) noexcept
        : on(enabled), mode(relaxedLoad(h.detectorMode)), attack(relaxedLoad(h.attack)),
          release(relaxedLoad(h.release)), attackAuto(relaxedLoad(h.attackAuto)),
          releaseAuto(relaxedLoad(h.releaseAuto)), threshold(relaxedLoad(h.threshold)),
          makeup(relaxedLoad(h.makeup)), law(loadCompressorLaw(h.law)), peak(h.peakEnvelope), ms(h.meanSquare),
          meterStart(levelMeter), levelMax(levelMeter) {}

    // The detector of one magnitude: mean square, then the peak envelope whose times the auto mode
    // moves toward the faster pair when the crest factor is high.
    double detect(float x, double c) noexcept {
        ms = static_cast<float>(c * ms + (1.0 - c) * (static_cast<double>(x) * x));
        double a = attack;
        double r = release;
        if (mode == 2) {
            const double w = std::clamp((peak / std::max(std::sqrt(ms + 1e-12), 1e-9) - 2.5) * 0.25, 0.0, 1.0);
            a += w * (attackAuto - a);
            r += w * (releaseAuto - r);
        }
        const double k = x >= peak ? a : r;
        peak = static_cast<float>(k * peak + (1.0 - k) * x);
        return mode == 1 ? std::sqrt(ms + 1e-12) : static_cast<double>(peak);
    }

    // The detector level of one sample of the half, with its maximum kept for the meter.
    double level(float v, double c) noexcept {
        const double l = std::max(detect(std::fabs(v), c), 1e-9);
        levelMax = std::max(levelMax, static_cast<float>(l));
        return l;
    }

    float apply(float v, double gain) noexcept {
        gainMin = std::min(gainMin, static_cast<float>(gain));
        return static_cast<float>(v * gain * makeup);
    }

    bool ranAway() const noexcept { return runaway(peak, kLargestDetectorLevel) | runaway(ms, kLargestDetectorPower); }

    // The detector at rest, as engine start leaves it; the level meter keeps what it held before the block.
    void restart() noexcept {
        peak = ms = 0.0f;
        levelMax = meterStart;
    }

    void storeBack(MscHalf& h) const noexcept {
        h.peakEnvelope = peak;
        h.meanSquare = ms;
    }
};

// True when a sample the stage reads is no programme: beyond the fault level, or not a number (which
// fails the comparison).
inline bool faulty(float l, float r) noexcept {
    return !(std::fabs(l) <= kRunawaySampleLevel) | !(std::fabs(r) <= kRunawaySampleLevel);
}

// Both halves on: mid in lane 0 and side in lane 1 of SSE2 vectors, the operations detect(), level() and
// apply() make, in the same order and precision except for the crest factor (see below). Tells whether
// the block it read held a fault.
bool runBothHalves(HalfRun& mid, HalfRun& side, const StageBlock& block, double c) noexcept {
    const auto lanes = [](double midValue, double sideValue) { return _mm_set_pd(sideValue, midValue); };
    const auto mask = [](bool midOn, bool sideOn) {
        return _mm_castsi128_pd(_mm_set_epi64x(sideOn ? -1LL : 0LL, midOn ? -1LL : 0LL));
    };
    const __m128d cv = _mm_set1_pd(c);
    const __m128d cRest = _mm_set1_pd(1.0 - c);
    const __m128d attack = lanes(mid.attack, side.attack);
    const __m128d release = lanes(mid.release, side.release);
    const __m128d attackAuto = lanes(mid.attackAuto, side.attackAuto);
    const __m128d releaseAuto = lanes(mid.releaseAuto, side.releaseAuto);
    const __m128d autoMode = mask(mid.mode == 2, side.mode == 2);
    const bool anyAuto = mid.mode == 2 || side.mode == 2;
    const __m128d rmsMode = mask(mid.mode == 1, side.mode == 1);
    const __m128d makeup = lanes(mid.makeup, side.makeup);
    const __m128d thresholds = lanes(mid.threshold, side.threshold);
    const __m128d inverseThresholds = lanes(1.0 / mid.threshold, 1.0 / side.threshold);
    const CompressorLawLanes laws(mid.law, side.law);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d tiny = _mm_set1_pd(1e-9);
    const __m128d rmsFloor = _mm_set1_pd(1e-12);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));

    // Envelopes are floats; held widened, each new value rounded through float as the scalar code does.
    __m128d peak = lanes(mid.peak, side.peak);
    __m128d ms = lanes(mid.ms, side.ms);
    __m128 levelMax = _mm_set_ps(0.0f, 0.0f, side.levelMax, mid.levelMax);
    __m128 gainMin = _mm_set_ps(1.0f, 1.0f, side.gainMin, mid.gainMin);
    bool handedFault = false;

    // In slices: first the detectors, a recursion from frame to frame, then the gains, which do not
    // depend on each other, so the processor overlaps the logarithms and exponentials of many frames
    // (two frames to a vector where the processor has four-lane vectors).
    constexpr uint32_t kSlice = 64;
    __m128 values[kSlice];
    __m128d levels[kSlice];
    __m128d gains[kSlice];
    for (uint32_t start = 0; start < block.frames; start += kSlice) {
        const uint32_t count = std::min(kSlice, block.frames - start);
        float* x = block.samples + std::size_t(start) * block.channels;
        for (uint32_t i = 0; i < count; ++i, x += block.channels) {
            const float l = x[0];
            const float r = x[1];
            handedFault |= faulty(l, r);
            const __m128 v = _mm_set_ps(0.0f, 0.0f, (l - r) * 0.5f, (r + l) * 0.5f);
            values[i] = v;
            const __m128d magnitude = _mm_cvtps_pd(_mm_and_ps(absMask, v));
            const __m128d square = _mm_mul_pd(magnitude, magnitude);
            ms = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(cv, ms), _mm_mul_pd(cRest, square))));
            const __m128d rms = _mm_sqrt_pd(_mm_add_pd(ms, rmsFloor));
            __m128d a = attack;
            __m128d rel = release;
            if (anyAuto) {
                // The crest factor through the reciprocal of the RMS: the division then runs beside the
                // envelope's recursion instead of in it (the quotient may differ in its last bit).
                const __m128d inverseRms = _mm_div_pd(one, _mm_max_pd(rms, tiny));
                __m128d w =
                    _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(peak, inverseRms), _mm_set1_pd(2.5)), _mm_set1_pd(0.25));
                w = _mm_min_pd(_mm_max_pd(w, _mm_setzero_pd()), one);
                a = select(autoMode, _mm_add_pd(a, _mm_mul_pd(w, _mm_sub_pd(attackAuto, a))), a);
                rel = select(autoMode, _mm_add_pd(rel, _mm_mul_pd(w, _mm_sub_pd(releaseAuto, rel))), rel);
            }
            const __m128d k = select(_mm_cmpge_pd(magnitude, peak), a, rel);
            const __m128d follow = _mm_add_pd(_mm_mul_pd(k, peak), _mm_mul_pd(_mm_sub_pd(one, k), magnitude));
            peak = _mm_cvtps_pd(_mm_cvtpd_ps(follow));
            const __m128d level = _mm_max_pd(select(rmsMode, rms, peak), tiny);
            levelMax = _mm_max_ps(levelMax, _mm_cvtpd_ps(level));
            levels[i] = level;
        }
        compressorGainSlice(levels, gains, count, thresholds, inverseThresholds, laws);
        x = block.samples + std::size_t(start) * block.channels;
        for (uint32_t i = 0; i < count; ++i, x += block.channels) {
            const __m128d gain = gains[i];
            gainMin = _mm_min_ps(gainMin, _mm_cvtpd_ps(gain));
            const __m128 out = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(values[i]), gain), makeup));
            const float mv = _mm_cvtss_f32(out);
            const float sv = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
            x[0] = sv + mv;
            x[1] = mv - sv;
        }
    }

    const __m128 peakF = _mm_cvtpd_ps(peak);
    const __m128 msF = _mm_cvtpd_ps(ms);
    mid.peak = _mm_cvtss_f32(peakF);
    side.peak = _mm_cvtss_f32(_mm_shuffle_ps(peakF, peakF, 1));
    mid.ms = _mm_cvtss_f32(msF);
    side.ms = _mm_cvtss_f32(_mm_shuffle_ps(msF, msF, 1));
    mid.levelMax = _mm_cvtss_f32(levelMax);
    side.levelMax = _mm_cvtss_f32(_mm_shuffle_ps(levelMax, levelMax, 1));
    mid.gainMin = _mm_cvtss_f32(gainMin);
    side.gainMin = _mm_cvtss_f32(_mm_shuffle_ps(gainMin, gainMin, 1));
    return handedFault;
}

void finishMeters(const HalfRun& run, float& gainMeter, float& levelMeter, bool dryRun) noexcept {
    relaxedStore(levelMeter, run.levelMax);
    if (!dryRun && run.gainMin < 1.0f) atomicLower(gainMeter, run.gainMin);
}

// The halves' detectors back into the state and the meters merged. A sample beyond about 1.8e19 overflows
// a float mean square, which then never leaves infinity, and a block beyond the fault level leaves an
// envelope where its release would take seconds: in either case the gain would sit at its floor, so both
// detectors start again from rest.
void finishBlock(MscState& s, HalfRun& mid, HalfRun& side, bool handedFault, bool dryRun) noexcept {
    if (handedFault | mid.ranAway() | side.ranAway()) {
        mid.restart();
        side.restart();
    }
    mid.storeBack(s.mid);
    side.storeBack(s.side);
    finishMeters(mid, s.mscMidGain, s.mscMidLevel, dryRun);
    finishMeters(side, s.mscSideGain, s.mscSideLevel, dryRun);
}

std::string halfText(const CompressorParams& p) {
    return Poco::format("thr=%.1f dB ratio=%.1f:1 atk=%.1f / rel=%.0f ms makeup=%.1f dB %s", p.threshold_db,
                        p.ratio, p.attack_ms, p.release_ms, p.makeup_db,
                        std::string(p.enabled ? "(on)" : "(BYPASS)"));
}

} // namespace

void designMscSide(MscHalf& h, const CompressorParams& p, double rate) noexcept {
    const double attackMs = relaxedLoad(p.attack_ms);
    const double releaseMs = relaxedLoad(p.release_ms);
    relaxedStore(h.attack, timeCoefficient(attackMs, rate));
    relaxedStore(h.release, timeCoefficient(releaseMs, rate));
    relaxedStore(h.attackAuto, timeCoefficient(0.3 * attackMs, rate));
    relaxedStore(h.releaseAuto, timeCoefficient(0.5 * releaseMs, rate));
    relaxedStore(h.threshold, dbToLinear(relaxedLoad(p.threshold_db)));
    const double ratio = std::max(relaxedLoad(p.ratio), 1.0001);
    relaxedStore(h.slope, (ratio - 1.0) / ratio);
    relaxedStore(h.makeup, dbToLinear(relaxedLoad(p.makeup_db)));
    storeCompressorLaw(h.law, designCompressorLaw((ratio - 1.0) / ratio, std::clamp(relaxedLoad(p.prog), 0.0, 1.0)));
}

void mscStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    if (block.channels < 2) return;
    MscState& s = state.msc;
    const double c = relaxedLoad(state.mbc.rmsCoefficient);
    HalfRun mid(s.mid, relaxedLoad(s.midOnMirror) != 0, relaxedLoad(s.mscMidLevel));
    HalfRun side(s.side, relaxedLoad(s.sideOnMirror) != 0, relaxedLoad(s.mscSideLevel));
    // Its envelopes attack slower than a block: one block beyond the fault level leaves them short of
    // the detector bound and yet seconds above the programme. The samples it reads are looked at as it
    // reads them.
    if (mid.on && side.on) {
        const bool handedFault = runBothHalves(mid, side, block, c);
        finishBlock(s, mid, side, handedFault, block.dryRun);
        return;
    }
    bool handedFault = false;

    // One half on: the two-lane gain computer with mid in lane 0 and side in lane 1; the half that is off
    // has level 0, which is never above its threshold.
    const CompressorLawLanes laws(mid.law, side.law);
    const __m128d thresholds = _mm_set_pd(side.threshold, mid.threshold);
    const __m128d inverseThresholds = _mm_set_pd(1.0 / side.threshold, 1.0 / mid.threshold);
    float* x = block.samples;
    for (uint32_t f = 0; f < block.frames; ++f, x += block.channels) {
        const float l = x[0];
        const float r = x[1];
        handedFault |= faulty(l, r);
        float sv = (l - r) * 0.5f;
        float mv = (r + l) * 0.5f;
        const double midLevel = mid.on ? mid.level(mv, c) : 0.0;
        const double sideLevel = side.on ? side.level(sv, c) : 0.0;
        const __m128d gains = compressorGainLanes(_mm_set_pd(sideLevel, midLevel), thresholds, inverseThresholds, laws);
        if (mid.on) mv = mid.apply(mv, _mm_cvtsd_f64(gains));
        if (side.on) sv = side.apply(sv, _mm_cvtsd_f64(_mm_unpackhi_pd(gains, gains)));
        x[0] = sv + mv;
        x[1] = mv - sv;
    }
    finishBlock(s, mid, side, handedFault, block.dryRun);
}

MscMeterReadout takeMscMeters(MscState& s, bool on) noexcept {
    return {takeCompressorGainReductionDb(s.mscMidGain, on), takeCompressorGainReductionDb(s.mscSideGain, on),
            takeCompressorLevelDb(s.mscMidLevel, on), takeCompressorLevelDb(s.mscSideLevel, on)};
}

void startMsc(DspState& state, const EngineConfig& config, const StageStart& start) {
    MscState& s = state.msc;
    const MscParams& p = config.msc;
    for (MscHalf* half : {&s.mid, &s.side}) {
        const CompressorParams& params = half == &s.mid ? p.mid : p.side;
        half->prog = std::clamp(params.prog, 0.0, 1.0);
        half->detectorMode = std::clamp<int32_t>(params.detector_mode, 0, 2);
        half->meanSquare = 0.0f;
        half->peakEnvelope = 0.0f;
        designMscSide(*half, params, start.sampleRate);
    }
    s.enabledMirror = p.enabled ? 1 : 0;
    s.midOnMirror = p.mid.enabled ? 1 : 0;
    s.sideOnMirror = p.side.enabled ? 1 : 0;
    relaxedStore(s.mscMidGain, 1.0f);
    relaxedStore(s.mscSideGain, 1.0f);
    s.clearMemories.discard();
    for (int i = 0; i < 2; ++i) {
        s.clearPeak[i].discard();
        s.clearDetector[i].discard();
    }

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (start.channels < 2)
        poco_information(log, "VantorelEngine: M/S Compressor disabled (mono input)");
    else if (!p.enabled)
        poco_information(log, "VantorelEngine: M/S Compressor disabled");
    else
        poco_information(log, "VantorelEngine: M/S Compressor active, Mid: " + halfText(p.mid) +
                                  ", Side: " + halfText(p.side));
}

void serviceMscRequests(DspState& state, const EngineConfig&) noexcept {
    MscState& s = state.msc;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeMsc])) {
        s.mid.peakEnvelope = 0.0f;
        s.side.peakEnvelope = 0.0f;
    }
    MscHalf* halves[2] = {&s.mid, &s.side};
    for (int i = 0; i < 2; ++i) {
        if (s.clearPeak[i].take()) halves[i]->peakEnvelope = 0.0f;
        if (s.clearDetector[i].take()) {
            halves[i]->peakEnvelope = 0.0f;
            halves[i]->meanSquare = 0.0f;
        }
    }
}

namespace {

enum MscEffect { kDesign, kSwitch, kProg, kDetectorMode };

constexpr std::array kSideKeys{
    realKey<CompressorParams>("threshold_db", &CompressorParams::threshold_db, -90.0, 0.0, kDesign),
    realKey<CompressorParams>("ratio", &CompressorParams::ratio, 1.0, 50.0, kDesign),
    realKey<CompressorParams>("attack_ms", &CompressorParams::attack_ms, 0.05, 200.0, kDesign),
    realKey<CompressorParams>("release_ms", &CompressorParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<CompressorParams>("makeup_db", &CompressorParams::makeup_db, -24.0, 24.0, kDesign),
    switchKey<CompressorParams>("enabled", &CompressorParams::enabled, kSwitch),
    realKey<CompressorParams>("prog", &CompressorParams::prog, 0.0, 1.0, kProg),
    integerKey<CompressorParams>("detector_mode", &CompressorParams::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the half's coefficients are recomputed.
void mscSideDesign(const StageSetter& setter, int32_t side) {
    MscState& s = setter.state.msc;
    designMscSide(side == 0 ? s.mid : s.side, side == 0 ? setter.config.msc.mid : setter.config.msc.side,
                  setter.sampleRate);
}

// Action hook, while audio runs, after the half's switch or detector mode was copied into the state: its
// peak envelope (and, for a detector change, its mean square) restarts at zero.
void mscSideDetectorRestarted(const StageSetter& setter, int32_t side, int effect) {
    MscState& s = setter.state.msc;
    if (effect == kDetectorMode)
        s.clearDetector[side].post();
    else
        s.clearPeak[side].post();
}

} // namespace

std::span<const ParamKey<CompressorParams>> mscSideKeys() noexcept { return kSideKeys; }

void applyMscSideParam(const StageSetter& setter, int32_t side, std::string_view key, double value) {
    const ParamKey<CompressorParams>* entry = findParamKey(mscSideKeys(), key);
    if (entry == nullptr) return;
    CompressorParams& params = side == 0 ? setter.config.msc.mid : setter.config.msc.side;
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    MscState& s = setter.state.msc;
    MscHalf& half = side == 0 ? s.mid : s.side;
    switch (entry->effect) {
    case kDesign:
        mscSideDesign(setter, side);
        break;
    // Only a change restarts the half's detector: a preset or bank that states the switch or mode in use
    // again (a switch to a copy of the live state, say) must not disturb the sound.
    case kSwitch:
        if (relaxedLoad(side == 0 ? s.midOnMirror : s.sideOnMirror) == uint8_t{params.enabled}) break;
        relaxedStore(side == 0 ? s.midOnMirror : s.sideOnMirror, uint8_t{params.enabled});
        mscSideDetectorRestarted(setter, side, entry->effect);
        break;
    case kProg:
        relaxedStore(half.prog, params.prog);
        mscSideDesign(setter, side);
        break;
    case kDetectorMode:
        if (relaxedLoad(half.detectorMode) == params.detector_mode) break;
        relaxedStore(half.detectorMode, params.detector_mode);
        mscSideDetectorRestarted(setter, side, entry->effect);
        break;
    }
}

void mscSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.msc.clearMemories.post();
}

} // namespace vantorel
