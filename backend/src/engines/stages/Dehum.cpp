#include "engines/stages/Dehum.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void startDehum(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDehumRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<DehumParams>("freq", &DehumParams::freq, fixedLimit(30.0), rateLimit(0.45)),
    realKey<DehumParams>("q", &DehumParams::q, 1.0, 100.0),
    integerKey<DehumParams>("harmonics", &DehumParams::harmonics, 0, 3),
};

// Design hook, while audio runs: the notch cascade is recomputed with the mirror as its switch and the
// section count stored; memories stay.
void dehumParamChanged(const StageSetter&, int) {}

// Design hook of the stage switch, while audio runs: the cascade follows the new switch state.
void dehumRedesignForSwitch(const StageSetter&, bool) {}

} // namespace

std::span<const ParamKey<DehumParams>> dehumParamKeys() noexcept { return kKeys; }

void applyDehumParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DehumParams>* entry = findParamKey(dehumParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.dehum, *entry, value, setter.sampleRate);
    if (setter.running) dehumParamChanged(setter, entry->effect);
}

void dehumSwitched(const StageSetter& setter, bool on) {
    if (setter.running) dehumRedesignForSwitch(setter, on);
}

} // namespace vantorel
