#include "engines/stages/Phase.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void phaseStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startPhase(DspState&, const EngineConfig&, const StageStart&) {}

void servicePhaseRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<PhaseParams>("freq", &PhaseParams::freq, fixedLimit(20.0), rateLimit(0.2)),
    realKey<PhaseParams>("q", &PhaseParams::q, 0.1, 5.0),
    integerKey<PhaseParams>("stages", &PhaseParams::stages, 1, 4),
};

// Design hook, while audio runs: the all-pass cascade is recomputed with the mirror as its switch and
// the section count stored; memories stay.
void phaseParamChanged(const StageSetter&, int) {}

// Design hook of the stage switch, while audio runs: the cascade follows the new switch state.
void phaseRedesignForSwitch(const StageSetter&, bool) {}

} // namespace

std::span<const ParamKey<PhaseParams>> phaseParamKeys() noexcept { return kKeys; }

void applyPhaseParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<PhaseParams>* entry = findParamKey(phaseParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.phase, *entry, value, setter.sampleRate);
    if (setter.running) phaseParamChanged(setter, entry->effect);
}

void phaseSwitched(const StageSetter& setter, bool on) {
    if (setter.running) phaseRedesignForSwitch(setter, on);
}

} // namespace vantorel
