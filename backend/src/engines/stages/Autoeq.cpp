#include "engines/stages/Autoeq.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include "engines/frame/BlockHandler.h"
#include "engines/stages/NineBandSplit.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vantorel {

void designAutoeqCrossover(AutoeqState& s, const AutoeqParams& p, double rate, bool atStart) noexcept {
    for (int i = 0; i < kAutoeqSplitCount; ++i) {
        const double split = relaxedLoad(p.splits[i]);
        designOnePoleLowpass(s.splits[i], rate, atStart ? std::clamp(split, 20.0, 0.45 * rate) : split);
    }
}

double autoeqBandGainDb(const AutoeqState& s, int band) noexcept {
    return band >= 0 && band < kAutoeqBandCount ? relaxedLoad(s.gainDb[band]) : 0.0;
}

double autoeqBandTotalGainDb(const AutoeqState& s, int band) noexcept {
    return autoeqBandGainDb(s, band) + relaxedLoad(s.makeupDb);
}

void autoeqReset(AutoeqState& s) noexcept {
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        relaxedStore(s.gainDb[k], 0.0);
        relaxedStore(s.measuredRelDb[k], 0.0);
    }
    relaxedStore(s.makeupDb, 0.0);
    relaxedStore(s.gated, uint8_t{1});
    relaxedStore(s.measured, uint8_t{0});
}

void autoeqUpdate(AutoeqState& s, const std::array<double, kAutoeqBandCount>& ms, double dtS,
                  const AutoeqParams& p) noexcept {
    double total = 0.0;
    for (double level : ms) total += level;
    const double totalDb = total <= 1e-20 ? -200.0 : 10.0 * std::log10(total);
    // A total that is not finite (a NaN or infinite sample reached the bands) or beyond any programme (the
    // bands were handed a fault) is no measurement of the programme either.
    if (runaway(total, kLargestDetectorPower) || totalDb <= relaxedLoad(p.gate_dbfs) || !(dtS > 0.0) || dtS > 5.0) {
        relaxedStore(s.gated, uint8_t{1});
        return;
    }
    relaxedStore(s.gated, uint8_t{0});
    relaxedStore(s.measured, uint8_t{1});
    const double strength = std::clamp(relaxedLoad(p.strength), 0.0, 1.0);

    std::array<double, kAutoeqBandCount> error{};
    std::array<bool, kAutoeqBandCount> counted{};
    int count = 0;
    double power = 0.0, weighted = 0.0;
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        if (!relaxedLoad(p.bands[k].enabled) || !(ms[k] > 1e-20)) continue;
        const double relative = 10.0 * std::log10(ms[k]) - totalDb;
        relaxedStore(s.measuredRelDb[k], relative);
        error[k] = strength * (relaxedLoad(p.bands[k].target_rel_db) - relative) -
                   (1.0 - strength) * relaxedLoad(s.gainDb[k]);
        counted[k] = true;
        ++count;
        power += ms[k];
        weighted += error[k] * ms[k];
    }
    if (count == 0 || power <= 1e-20) {
        relaxedStore(s.gated, uint8_t{1});
        return;
    }

    const double step = std::fabs(relaxedLoad(p.speed_db_per_s)) * dtS;
    const double range = relaxedLoad(p.range_db);
    const double centre = weighted / power;
    std::array<double, kAutoeqBandCount> before{};
    const double makeup = relaxedLoad(s.makeupDb);
    for (int k = 0; k < kAutoeqBandCount; ++k) before[k] = relaxedLoad(s.gainDb[k]) + makeup;
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        if (!counted[k]) continue;
        const double moved = relaxedLoad(s.gainDb[k]) + std::clamp(error[k] - centre, -step, step);
        relaxedStore(s.gainDb[k], std::clamp(moved, -range, range));
    }

    // The makeup keeps the power of the bands as they arrived: `in` undoes what the previous gains did,
    // `out` applies the new band gains without a makeup.
    double in = 0.0, out = 0.0;
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        if (!(ms[k] > 1e-20)) continue;
        in += ms[k] * std::pow(10.0, -before[k] / 10.0);
        out += ms[k] * std::pow(10.0, (relaxedLoad(s.gainDb[k]) - before[k]) / 10.0);
    }
    if (in > 1e-20 && out > 1e-20) relaxedStore(s.makeupDb, std::clamp(10.0 * std::log10(in / out), -range, range));
}

void installAutoeqHooks(BlockHandlerHooks& hooks) {
    hooks.autoeqUpdate = [](AutoeqState& state, const std::array<double, 9>& levels, double dtS,
                            const AutoeqParams& params) noexcept { autoeqUpdate(state, levels, dtS, params); };
}

void autoeqStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    AutoeqState& s = state.autoeq;
    s.sampleCount += static_cast<double>(block.frames) * block.channels;
    double gain[kAutoeqBandCount];
    for (int k = 0; k < kAutoeqBandCount; ++k) gain[k] = relaxedLoad(s.bandGain[k]);
    runNineBands(s.splits, gain, relaxedLoad(s.soloBand), s.bandEnergy.data(), block);
}

namespace {

// What start and a switch-off clear: memories, measurement, corrections and the sums of the next step.
void resetAutoeq(AutoeqState& s) noexcept {
    for (Biquad& split : s.splits) clearBiquadState(split);
    autoeqReset(s);
    for (double& gain : s.bandGain) relaxedStore(gain, 1.0);
    s.bandEnergy.fill(0.0);
    s.sampleCount = 0.0;
}

} // namespace

void initialiseAutoeq(DspState& state, const EngineConfig& config, const StageStart& start) {
    // autoeqStepAt keeps its value: the first step after a restart finds dt above 5 s and only gates.
    AutoeqState& s = state.autoeq;
    designAutoeqCrossover(s, config.autoeq, start.sampleRate, true);
    s.enabledMirror = config.autoeq.enabled ? 1 : 0;
    resetAutoeq(s);
    s.resetRequest.discard();
}

void serviceAutoeqRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.autoeq.resetRequest.takeOnResume(state.stageRun[kFadeAutoeq])) resetAutoeq(state.autoeq);
}

namespace {

constexpr std::array kKeys{
    realKey<AutoeqParams>("range_db", &AutoeqParams::range_db, 0.0, 18.0),
    realKey<AutoeqParams>("speed_db_per_s", &AutoeqParams::speed_db_per_s, 0.01, 5.0),
    realKey<AutoeqParams>("strength", &AutoeqParams::strength, 0.0, 1.0),
    realKey<AutoeqParams>("gate_dbfs", &AutoeqParams::gate_dbfs, -80.0, -20.0),
};

// A band's switch takes any non-zero value as on.
constexpr std::array kBandKeys{
    realKey<AutoeqBand>("target_rel_db", &AutoeqBand::target_rel_db, -60.0, 12.0),
    nonZeroSwitchKey<AutoeqBand>("enabled", &AutoeqBand::enabled),
};

// Design hook, while audio runs: the eight crossovers are recomputed from the stored splits.
void autoeqCrossoverChanged(const StageSetter& setter) {
    designAutoeqCrossover(setter.state.autoeq, setter.config.autoeq, setter.sampleRate, false);
}

// The step reads the stage values from the record itself: nothing to recompute.
void autoeqParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<AutoeqParams>> autoeqParamKeys() noexcept { return kKeys; }

bool applyAutoeqParam(const StageSetter& setter, std::string_view key, double value) {
    AutoeqParams& params = setter.config.autoeq;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) autoeqCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<AutoeqParams>* entry = findParamKey(autoeqParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) autoeqParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<AutoeqBand>> autoeqBandKeys() noexcept { return kBandKeys; }

void applyAutoeqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    if (const ParamKey<AutoeqBand>* entry = findParamKey(autoeqBandKeys(), key)) {
        storeParam(setter.config.autoeq.bands[band], *entry, value, setter.sampleRate);
    }
}

void autoeqSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.autoeq.resetRequest.post();
}

bool learnAutoeqTargets(const StageSetter& setter) {
    // The audio thread's step writes the measurement while this runs: each value is read whole.
    const AutoeqState& state = setter.state.autoeq;
    if (relaxedLoad(state.measured) == 0) return false;
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        const double measured = relaxedLoad(state.measuredRelDb[k]);
        if (!std::isfinite(measured)) continue;
        relaxedStore(setter.config.autoeq.bands[k].target_rel_db, measured - relaxedLoad(state.gainDb[k]));
    }
    return true;
}

} // namespace vantorel
