#include "engines/stages/Mbagc.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/stages/NineBandSplit.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace vantorel {

namespace {

void setUnity(MbagcState& s, int band) noexcept {
    relaxedStore(s.bandGainDb[band], 0.0);
    relaxedStore(s.bandGain[band], 1.0);
}

} // namespace

void designMbagc(MbagcState& s, const MbagcParams& p, double rate, uint32_t bufferFrames) noexcept {
    for (int i = 0; i < kMbagcSplitCount; ++i)
        designOnePoleLowpass(s.splits[i], rate, std::clamp(relaxedLoad(p.splits[i]), 20.0, 0.45 * rate));
    // Per configured block, not per delivered block: a stream that runs other block sizes moves faster
    // or slower than track_db_per_s.
    relaxedStore(s.stepLimitDb, relaxedLoad(p.track_db_per_s) * static_cast<double>(bufferFrames) / rate);
}

void mbagcStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    MbagcState& s = state.mbagc;
    double gain[kMbagcBandCount];
    for (int k = 0; k < kMbagcBandCount; ++k) gain[k] = relaxedLoad(s.bandGain[k]);
    runNineBands(s.splits, gain, relaxedLoad(s.soloBand), s.bandEnergy.data(), block);
}

void startMbagc(DspState& state, const EngineConfig& config, const StageStart& start) {
    MbagcState& s = state.mbagc;
    const MbagcParams& p = config.mbagc;
    for (Biquad& split : s.splits) clearBiquadState(split);
    s.enabledMirror = p.enabled ? 1 : 0;
    for (int k = 0; k < kMbagcBandCount; ++k) setUnity(s, k);
    s.bandEnergy.fill(0.0);
    designMbagc(s, p, start.sampleRate, config.bufferFrames);
    // Whatever was posted before this start is covered by the resets above.
    s.resetRequest.discard();
    for (StageRequest& request : s.bandOffRequest) request.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Multiband AGC disabled");
        return;
    }
    std::string splits, targets;
    char number[64];
    for (double split : p.splits) {
        if (!splits.empty()) splits += '/';
        // Truncated toward zero, as the splits are shown everywhere else.
        splits += std::to_string(static_cast<long long>(split));
    }
    for (const MbagcBand& band : p.bands) {
        if (!targets.empty()) targets += '/';
        std::snprintf(number, sizeof number, "%.1f", band.target_dbfs);
        targets += number;
    }
    std::string line = "VantorelEngine: Multiband AGC active, 9 bands, splits @ " + splits + " Hz, targets " + targets +
                       " LUFS, range=\xC2\xB1";
    std::snprintf(number, sizeof number, "%.1f dB, %.2f dB/s", p.range_db, p.track_db_per_s);
    line += number;
    poco_information(log, line);
}

void serviceMbagcRequests(DspState& state, const EngineConfig&) noexcept {
    MbagcState& s = state.mbagc;
    // Switched off: the splits restart from rest and every band returns to unity.
    if (s.resetRequest.takeOnResume(state.stageRun[kFadeMbagc])) {
        for (Biquad& split : s.splits) clearBiquadState(split);
        for (int k = 0; k < kMbagcBandCount; ++k) setUnity(s, k);
    }
    // A band switched off returns to unity here, on the thread whose level loop writes the gains: a
    // loop that read the band as on just before the switch cannot undo it.
    for (int k = 0; k < kMbagcBandCount; ++k)
        if (s.bandOffRequest[k].take()) setUnity(s, k);
}

namespace {

enum MbagcBandEffect { kTarget, kBandSwitch };

constexpr std::array kKeys{
    realKey<MbagcParams>("range_db", &MbagcParams::range_db, 0.0, 36.0),
    realKey<MbagcParams>("track_db_per_s", &MbagcParams::track_db_per_s, 0.0, 10.0),
};

constexpr std::array kBandKeys{
    realKey<MbagcBand>("target_dbfs", &MbagcBand::target_dbfs, -60.0, 0.0, kTarget),
    switchKey<MbagcBand>("enabled", &MbagcBand::enabled, kBandSwitch),
};

// Design hook, while audio runs: the crossovers and the per-block step limit are recomputed.
void mbagcDesign(const StageSetter& setter) {
    designMbagc(setter.state.mbagc, setter.config.mbagc, setter.sampleRate, relaxedLoad(setter.config.bufferFrames));
}
void mbagcCrossoverChanged(const StageSetter& setter) { mbagcDesign(setter); }
void mbagcParamChanged(const StageSetter& setter, int) { mbagcDesign(setter); }

// Action hook, while audio runs, after a band was switched off: the band returns to unity gain.
void mbagcBandSwitchedOff(const StageSetter& setter, int32_t band) {
    setter.state.mbagc.bandOffRequest[band].post();
}

} // namespace

std::span<const ParamKey<MbagcParams>> mbagcParamKeys() noexcept { return kKeys; }

bool applyMbagcParam(const StageSetter& setter, std::string_view key, double value) {
    MbagcParams& params = setter.config.mbagc;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) mbagcCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<MbagcParams>* entry = findParamKey(mbagcParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) mbagcParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<MbagcBand>> mbagcBandKeys() noexcept { return kBandKeys; }

void applyMbagcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    // The level loop reads targets and band switches from the record every block: nothing to design.
    const ParamKey<MbagcBand>* entry = findParamKey(mbagcBandKeys(), key);
    if (entry == nullptr) return;
    MbagcBand& params = setter.config.mbagc.bands[band];
    storeParam(params, *entry, value, setter.sampleRate);
    if (entry->effect == kBandSwitch && setter.running && !params.enabled) mbagcBandSwitchedOff(setter, band);
}

void mbagcSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.mbagc.resetRequest.post();
}

} // namespace vantorel
