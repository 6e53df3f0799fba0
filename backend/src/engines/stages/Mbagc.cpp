#include "engines/stages/Mbagc.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void mbagcStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMbagc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMbagcRequests(DspState&, const EngineConfig&) noexcept {}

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
void mbagcDesign(const StageSetter&) {}
void mbagcCrossoverChanged(const StageSetter& setter) { mbagcDesign(setter); }
void mbagcParamChanged(const StageSetter& setter, int) { mbagcDesign(setter); }

// Action hook, while audio runs, after a band was switched off: the band returns to unity gain.
void mbagcBandSwitchedOff(const StageSetter&, int32_t) {}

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
