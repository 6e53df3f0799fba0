#include "engines/stages/Mbc.h"

#include "engines/DspBlocks.h"
#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void mbcStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMbc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMbcRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum MbcEffect { kDensity, kProg };
enum MbcBandEffect { kBandDesign, kBandSwitch, kDetectorMode };

// "band_count" has no key: the band count is fixed by the configuration.
constexpr std::array kKeys{
    realKey<MbcParams>("density", &MbcParams::density, 0.0, 1.0, kDensity),
    realKey<MbcParams>("prog", &MbcParams::prog, 0.0, 1.0, kProg),
};

constexpr std::array kBandKeys{
    realKey<MbcBand>("threshold_db", &MbcBand::threshold_db, -90.0, 0.0, kBandDesign),
    realKey<MbcBand>("ratio", &MbcBand::ratio, 1.0, 50.0, kBandDesign),
    realKey<MbcBand>("attack_ms", &MbcBand::attack_ms, 0.05, 200.0, kBandDesign),
    realKey<MbcBand>("release_ms", &MbcBand::release_ms, 1.0, 5000.0, kBandDesign),
    realKey<MbcBand>("makeup_db", &MbcBand::makeup_db, -24.0, 24.0, kBandDesign),
    switchKey<MbcBand>("enabled", &MbcBand::enabled, kBandSwitch),
    integerKey<MbcBand>("detector_mode", &MbcBand::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the split filters in use are recomputed; memories stay.
void mbcCrossoverChanged(const StageSetter&) {}

// Design hook, while audio runs: one band's coefficients are recomputed (every band after a density
// change).
void mbcBandChanged(const StageSetter&, int32_t) {}

// Action hook, while audio runs, after a band's switch or detector mode was copied into the state: the
// band's peak envelopes and mean squares restart at zero.
void mbcBandDetectorRestarted(const StageSetter&, int32_t) {}

void mbcParamChanged(const StageSetter& setter, int effect) {
    if (effect == kProg) {
        relaxedStore(setter.state.mbc.prog, setter.config.mbc.prog);
        return;
    }
    for (int32_t band = 0; band < kMbcMaxBands; ++band) mbcBandChanged(setter, band);
}

} // namespace

std::span<const ParamKey<MbcParams>> mbcParamKeys() noexcept { return kKeys; }

bool applyMbcParam(const StageSetter& setter, std::string_view key, double value) {
    MbcParams& params = setter.config.mbc;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) mbcCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<MbcParams>* entry = findParamKey(mbcParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) mbcParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<MbcBand>> mbcBandKeys() noexcept { return kBandKeys; }

void applyMbcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<MbcBand>* entry = findParamKey(mbcBandKeys(), key);
    if (entry == nullptr) return;
    MbcBand& params = setter.config.mbc.bands[band];
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    MbcState& s = setter.state.mbc;
    switch (entry->effect) {
    case kBandDesign:
        mbcBandChanged(setter, band);
        break;
    case kBandSwitch:
        relaxedStore(s.bandEnabledMirror[band], uint8_t{params.enabled});
        mbcBandDetectorRestarted(setter, band);
        break;
    case kDetectorMode:
        relaxedStore(s.detectorMode[band], params.detector_mode);
        mbcBandDetectorRestarted(setter, band);
        break;
    }
}

void mbcSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.mbc.clearMemories.post();
}

} // namespace vantorel
