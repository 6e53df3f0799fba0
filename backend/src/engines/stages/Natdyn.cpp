#include "engines/stages/Natdyn.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void NatdynState::process(float*, uint32_t, uint32_t) noexcept {}
void NatdynState::reset() noexcept {}

void startNatdyn(DspState&, const EngineConfig&, const StageStart&) {}

void serviceNatdynRequests(DspState&, const EngineConfig&) noexcept {}

void logNatdynActivation(const EngineConfig&, const StageStart&) {}

namespace {

constexpr std::array kKeys{
    realKey<NatdynParams>("amount", &NatdynParams::amount, 0.0, 1.0),
    realKey<NatdynParams>("max_db", &NatdynParams::max_db, 0.0, 12.0),
    realKey<NatdynParams>("thresh_db", &NatdynParams::thresh_db, 1.0, 12.0),
    realKey<NatdynParams>("attack_ms", &NatdynParams::attack_ms, 0.1, 5.0),
    realKey<NatdynParams>("punch_ms", &NatdynParams::punch_ms, 5.0, 50.0),
    realKey<NatdynParams>("release_ms", &NatdynParams::release_ms, 5.0, 100.0),
    realKey<NatdynParams>("guard", &NatdynParams::guard, 0.0, 1.0),
    realKey<NatdynParams>("lo_split", &NatdynParams::lo_split, 80.0, 400.0),
    realKey<NatdynParams>("hi_split", &NatdynParams::hi_split, 1500.0, 6000.0),
    realKey<NatdynParams>("lo_weight", &NatdynParams::lo_weight, 0.0, 2.0),
    realKey<NatdynParams>("mid_weight", &NatdynParams::mid_weight, 0.0, 2.0),
    realKey<NatdynParams>("hi_weight", &NatdynParams::hi_weight, 0.0, 2.0),
};

// Configure hook, whether audio runs or not: the processing object is configured from the record and
// the rate at once; memories stay.
void natdynParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<NatdynParams>> natdynParamKeys() noexcept { return kKeys; }

void applyNatdynParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<NatdynParams>* entry = findParamKey(natdynParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.natdyn, *entry, value, setter.sampleRate);
    natdynParamChanged(setter, entry->effect);
}

void natdynSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.natdyn.resetRequest.post();
}

} // namespace vantorel
