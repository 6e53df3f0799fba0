#include "engines/stages/Msc.h"

#include "engines/CompressorGain.h"
#include "engines/DspBlocks.h"
#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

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
    float levelMax;
    float gainMin = 1.0f;

    HalfRun(const MscHalf& h, bool enabled, float levelMeter) noexcept
        : on(enabled), mode(relaxedLoad(h.detectorMode)), attack(relaxedLoad(h.attack)),
          release(relaxedLoad(h.release)), attackAuto(relaxedLoad(h.attackAuto)),
          releaseAuto(relaxedLoad(h.releaseAuto)), threshold(relaxedLoad(h.threshold)),
          makeup(relaxedLoad(h.makeup)), law(loadCompressorLaw(h.law)), peak(h.peakEnvelope), ms(h.meanSquare),
          levelMax(levelMeter) {}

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

    float compress(float v, double c) noexcept {
        const double level = std::max(detect(std::fabs(v), c), 1e-9);
        levelMax = std::max(levelMax, static_cast<float>(level));
        const double gain = threshold < level ? compressorGain(level, threshold, law) : 1.0;
        gainMin = std::min(gainMin, static_cast<float>(gain));
        return static_cast<float>(v * gain * makeup);
    }

    void storeBack(MscHalf& h) const noexcept {
        h.peakEnvelope = peak;
        h.meanSquare = ms;
    }
};

void finishMeters(const HalfRun& run, float& gainMeter, float& levelMeter, bool dryRun) noexcept {
    relaxedStore(levelMeter, run.levelMax);
    if (!dryRun && run.gainMin < 1.0f) atomicLower(gainMeter, run.gainMin);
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

    float* x = block.samples;
    for (uint32_t f = 0; f < block.frames; ++f, x += block.channels) {
        const float l = x[0];
        const float r = x[1];
        float sv = (l - r) * 0.5f;
        float mv = (r + l) * 0.5f;
        if (mid.on) mv = mid.compress(mv, c);
        if (side.on) sv = side.compress(sv, c);
        x[0] = sv + mv;
        x[1] = mv - sv;
    }

    mid.storeBack(s.mid);
    side.storeBack(s.side);
    finishMeters(mid, s.mscMidGain, s.mscMidLevel, block.dryRun);
    finishMeters(side, s.mscSideGain, s.mscSideLevel, block.dryRun);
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
    if (s.clearMemories.take()) {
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
    case kSwitch:
        relaxedStore(side == 0 ? s.midOnMirror : s.sideOnMirror, uint8_t{params.enabled});
        mscSideDetectorRestarted(setter, side, entry->effect);
        break;
    case kProg:
        relaxedStore(half.prog, params.prog);
        mscSideDesign(setter, side);
        break;
    case kDetectorMode:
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
