#include "engines/stages/Dyneq.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void dyneqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDyneq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDyneqRequests(DspState&, const EngineConfig&) noexcept {}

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
void dyneqBandChanged(const StageSetter&, int32_t) {}

// Action hook, while audio runs, after the band's switch was mirrored: its eight envelopes restart at
// zero (no new design).
void dyneqBandSwitched(const StageSetter&, int32_t) {}

} // namespace

std::span<const ParamKey<DyneqBand>> dyneqBandKeys() noexcept { return kBandKeys; }

void applyDyneqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<DyneqBand>* entry = findParamKey(dyneqBandKeys(), key);
    if (entry == nullptr) return;
    DyneqBand& params = setter.config.dyneq.bands[band];
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    if (entry->effect == kBandSwitch) {
        relaxedStore(setter.state.dyneq.bandEnabledMirror[band], uint8_t{params.enabled});
        dyneqBandSwitched(setter, band);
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
