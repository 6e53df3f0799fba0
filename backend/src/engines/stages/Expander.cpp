#include "engines/stages/Expander.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void expanderStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startExpander(DspState&, const EngineConfig&, const StageStart&) {}

void serviceExpanderRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<ExpanderParams>("threshold_db", &ExpanderParams::threshold_db, -90.0, 0.0),
    realKey<ExpanderParams>("ratio", &ExpanderParams::ratio, 1.0, 100.0),
    realKey<ExpanderParams>("attack_ms", &ExpanderParams::attack_ms, 0.05, 100.0),
    realKey<ExpanderParams>("release_ms", &ExpanderParams::release_ms, 1.0, 5000.0),
    realKey<ExpanderParams>("range_db", &ExpanderParams::range_db, -80.0, 0.0),
};

// Design hook, while audio runs: the stage's coefficients are recomputed; envelopes stay.
void expanderParamChanged(const StageSetter&, int) {}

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
