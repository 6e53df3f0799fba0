#include "engines/stages/Glue.h"

#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/DspBlocks.h"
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

// The detector as engine start leaves it: envelope, mean square and side-chain memories at rest.
void clearGlueDetector(GlueState& s) noexcept {
    s.peakEnvelope = 0.0f;
    s.meanSquare = 0.0f;
    for (Biquad& filter : s.sidechain) clearBiquadState(filter);
}

} // namespace

void designGlue(GlueState& s, const GlueParams& p, double rate) noexcept {
    const double attackMs = relaxedLoad(p.attack_ms);
    const double releaseMs = relaxedLoad(p.release_ms);
    relaxedStore(s.attack, timeCoefficient(attackMs, rate));
    relaxedStore(s.release, timeCoefficient(releaseMs, rate));
    relaxedStore(s.attackAuto, timeCoefficient(0.3 * attackMs, rate));
    relaxedStore(s.releaseAuto, timeCoefficient(0.5 * releaseMs, rate));
    const double threshold = dbToLinear(relaxedLoad(p.threshold_db));
    const double knee = std::max(relaxedLoad(p.knee_db), 0.0);
    relaxedStore(s.kneeLower, dbToLinear(-knee / 2.0) * threshold);
    relaxedStore(s.kneeUpper, dbToLinear(knee / 2.0) * threshold);
    const double ratio = std::max(relaxedLoad(p.ratio), 1.0001);
    relaxedStore(s.slope, (ratio - 1.0) / ratio);
    relaxedStore(s.makeup, dbToLinear(relaxedLoad(p.makeup_db)));
    // The side chain only shapes what the detector hears; a frequency of 0 switches it off.
    const double scHz = relaxedLoad(p.sc_hp_hz);
    const bool sidechain = scHz > 0.0;
    for (Biquad& filter : s.sidechain) {
        if (sidechain)
            designHighpass(filter, rate, scHz, 0.707);
        else
            setBiquadIdentity(filter);
    }
    relaxedStore(s.sidechainOn, uint8_t{sidechain});
}

double glueGainDb(double overDb, double kneeDb, double slope, double prog, bool aboveKnee) noexcept {
    const double halfKnee = kneeDb / 2.0;
    // A knee of 0 (or a knee the setter shrank to 0 while this block still holds the old edges) takes the
    // hard-knee law: the quadratic below would divide by zero.
    if (aboveKnee || !(kneeDb > 0.0))
        return -(compressorGainReductionDb(overDb - halfKnee, 1.0 / (1.0 - slope), prog) + slope * halfKnee);
    const double into = overDb + halfKnee;
    return -slope * into * into / (2.0 * kneeDb);
}

void glueStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept {
    GlueState& s = state.glue;
    const GlueParams& p = config.glue;
    const bool stereo = block.channels >= 2;
    const double c = relaxedLoad(state.mbc.rmsCoefficient);
    const double attack = relaxedLoad(s.attack);
    const double release = relaxedLoad(s.release);
    const double attackAuto = relaxedLoad(s.attackAuto);
    const double releaseAuto = relaxedLoad(s.releaseAuto);
    const double kneeLower = relaxedLoad(s.kneeLower);
    const double kneeUpper = relaxedLoad(s.kneeUpper);
    const double makeup = relaxedLoad(s.makeup);
    const double slope = relaxedLoad(s.slope);
    const double prog = relaxedLoad(s.prog);
    const int mode = relaxedLoad(s.detectorMode);
    const bool sidechain = relaxedLoad(s.sidechainOn) != 0;
    const Biquad::Coefficients left = s.sidechain[0].coefficients();
    const Biquad::Coefficients right = s.sidechain[1].coefficients();
    double l1 = s.sidechain[0].z1[0], l2 = s.sidechain[0].z2[0];
    double r1 = s.sidechain[1].z1[0], r2 = s.sidechain[1].z2[0];
    float peak = s.peakEnvelope;
    float ms = s.meanSquare;
    const float meterStart = relaxedLoad(s.glueLevel);
    float levelMax = meterStart;
    float gainMin = 1.0f;
    // Its envelope attacks slower than a block: one block beyond the fault level leaves it short of the
    // detector bound and yet seconds above the programme. The samples it reads are looked at as it reads
    // them (a NaN fails the comparison).
    bool handedFault = false;

    float* x = block.samples;
    for (uint32_t f = 0; f < block.frames; ++f, x += block.channels) {
        const float d = x[0];
        const float e = stereo ? x[1] : d;
        handedFault |= !(std::fabs(d) <= kRunawaySampleLevel) | !(std::fabs(e) <= kRunawaySampleLevel);
        float fl = d;
        float gr = e;
        if (sidechain) {
            fl = static_cast<float>(Biquad::run(left, d, l1, l2));
            gr = static_cast<float>(Biquad::run(right, e, r1, r2));
        }
        const float magnitude = std::max(std::fabs(fl), std::fabs(gr));
        ms = static_cast<float>(c * ms + (1.0 - c) * (static_cast<double>(magnitude) * magnitude));
        double a = attack;
        double r = release;
        if (mode == 2) {
            const double w = std::clamp((peak / std::max(std::sqrt(ms + 1e-12), 1e-9) - 2.5) * 0.25, 0.0, 1.0);
            a += w * (attackAuto - a);
            r += w * (releaseAuto - r);
        }
        const double k = magnitude >= peak ? a : r;
        peak = static_cast<float>(k * peak + (1.0 - k) * magnitude);
        const float level = mode == 1 ? static_cast<float>(std::sqrt(ms + 1e-12)) : peak;
        levelMax = std::max(levelMax, level);

        float gain = 1.0f;
        if (level > kneeLower) {
            // Threshold and knee are read live: they are the operator's most-moved controls.
            const double levelFloor = std::max(static_cast<double>(level), 1e-9);
            const double overDb = linearToDb(levelFloor) - relaxedLoad(p.threshold_db);
            const double kneeDb = std::max(relaxedLoad(p.knee_db), 0.0);
            const double gainDb = glueGainDb(overDb, kneeDb, slope, prog, levelFloor >= kneeUpper);
            gain = fastExp2(static_cast<float>(gainDb) * kDbToLog2);
        }
        x[0] = static_cast<float>(d * gain * makeup);
        if (stereo) x[1] = static_cast<float>(e * gain * makeup);
        gainMin = std::min(gainMin, gain);
    }

    s.sidechain[0].z1[0] = l1;
    s.sidechain[0].z2[0] = l2;
    s.sidechain[1].z1[0] = r1;
    s.sidechain[1].z2[0] = r2;
    s.peakEnvelope = peak;
    s.meanSquare = ms;
    // A sample beyond about 1.8e19 overflows the float mean square, which then never leaves infinity, and
    // a block beyond the fault level leaves the envelope where its release would take seconds: in either
    // case the gain would sit at its floor. The detector and the side chain start again from rest, and the
    // level meter keeps what it held before this block.
    const double sideChain[] = {l1, l2, r1, r2};
    if (handedFault | runaway(peak, kLargestDetectorLevel) | runaway(ms, kLargestDetectorPower) |
        anyRunaway(sideChain, 4, kLargestSignalMemory)) {
        clearGlueDetector(s);
        levelMax = meterStart;
    }
    relaxedStore(s.glueLevel, levelMax);
    if (!block.dryRun && gainMin < 1.0f) atomicLower(s.glueGain, gainMin);
}

GlueMeterReadout takeGlueMeters(GlueState& s, bool on) noexcept {
    return {takeCompressorGainReductionDb(s.glueGain, on), takeCompressorLevelDb(s.glueLevel, on)};
}

void startGlue(DspState& state, const EngineConfig& config, const StageStart& start) {
    GlueState& s = state.glue;
    const GlueParams& p = config.glue;
    s.enabledMirror = p.enabled ? 1 : 0;
    clearGlueDetector(s);
    relaxedStore(s.glueGain, 1.0f);
    s.prog = std::clamp(p.prog, 0.0, 1.0);
    s.detectorMode = std::clamp<int32_t>(p.detector_mode, 0, 2);
    designGlue(s, p, start.sampleRate);
    s.clearMemories.discard();
    s.detectorReset.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Glue Compressor disabled");
        return;
    }
    const std::string sidechain = p.sc_hp_hz > 0.0 ? Poco::format("%.0f Hz", p.sc_hp_hz) : std::string("off");
    poco_information(log, Poco::format("VantorelEngine: Glue Compressor active, thr=%.1f dB, ratio=%.2f:1, "
                                       "atk=%.1f / rel=%.0f ms, knee=%.1f dB, makeup=%.1f dB, sc-HP=%s",
                                       p.threshold_db, p.ratio, p.attack_ms, p.release_ms, p.knee_db, p.makeup_db,
                                       sidechain));
}

void serviceGlueRequests(DspState& state, const EngineConfig&) noexcept {
    GlueState& s = state.glue;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeGlue])) {
        s.peakEnvelope = 0.0f;
        for (Biquad& filter : s.sidechain) clearBiquadState(filter);
    }
    if (s.detectorReset.take()) {
        s.peakEnvelope = 0.0f;
        s.meanSquare = 0.0f;
    }
}

namespace {

enum GlueEffect { kDesign, kProg, kDetectorMode };

constexpr std::array kKeys{
    realKey<GlueParams>("threshold_db", &GlueParams::threshold_db, -60.0, 0.0, kDesign),
    realKey<GlueParams>("ratio", &GlueParams::ratio, 1.0, 20.0, kDesign),
    realKey<GlueParams>("attack_ms", &GlueParams::attack_ms, 0.1, 500.0, kDesign),
    realKey<GlueParams>("release_ms", &GlueParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<GlueParams>("knee_db", &GlueParams::knee_db, 0.0, 24.0, kDesign),
    realKey<GlueParams>("makeup_db", &GlueParams::makeup_db, -12.0, 24.0, kDesign),
    realKey<GlueParams>("sc_hp_hz", &GlueParams::sc_hp_hz, fixedLimit(0.0), rateLimit(0.45), kDesign),
    realKey<GlueParams>("prog", &GlueParams::prog, 0.0, 1.0, kProg),
    integerKey<GlueParams>("detector_mode", &GlueParams::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the stage's coefficients and side-chain filters are recomputed.
void glueDesign(const StageSetter& setter) {
    designGlue(setter.state.glue, setter.config.glue, setter.sampleRate);
}

// Action hook, while audio runs, after the detector mode was copied into the state: the peak envelope
// and the mean square restart at zero.
void glueDetectorRestarted(const StageSetter& setter) {
    setter.state.glue.detectorReset.post();
}

void glueParamChanged(const StageSetter& setter, int effect) {
    switch (effect) {
    case kDesign:
        glueDesign(setter);
        break;
    case kProg:
        relaxedStore(setter.state.glue.prog, setter.config.glue.prog);  // no new design
        break;
    case kDetectorMode:
        // Only a change restarts the detector: a preset or bank that states the mode in use again (a
        // switch to a copy of the live state, say) must not disturb the sound.
        if (relaxedLoad(setter.state.glue.detectorMode) == setter.config.glue.detector_mode) break;
        relaxedStore(setter.state.glue.detectorMode, setter.config.glue.detector_mode);
        glueDetectorRestarted(setter);
        break;
    }
}

} // namespace

std::span<const ParamKey<GlueParams>> glueParamKeys() noexcept { return kKeys; }

void applyGlueParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<GlueParams>* entry = findParamKey(glueParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.glue, *entry, value, setter.sampleRate);
    if (setter.running) glueParamChanged(setter, entry->effect);
}

void glueSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.glue.clearMemories.post();
}

} // namespace vantorel
