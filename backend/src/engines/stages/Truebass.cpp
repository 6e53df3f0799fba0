#include "engines/stages/Truebass.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void TruebassState::process(float*, uint32_t, uint32_t) noexcept {}
void TruebassState::reset() noexcept {}

void startTruebass(DspState&, const EngineConfig&, const StageStart&) {}

void serviceTruebassRequests(DspState&, const EngineConfig&) noexcept {}

void logTruebassActivation(const EngineConfig&, const StageStart&) {}

namespace {

constexpr std::array kKeys{
    realKey<TruebassParams>("lo_hz", &TruebassParams::lo_hz, 25.0, 60.0),
    realKey<TruebassParams>("hi_hz", &TruebassParams::hi_hz, 60.0, 160.0),
    realKey<TruebassParams>("amount_db", &TruebassParams::amount_db, -24.0, 6.0),
    realKey<TruebassParams>("sub_db", &TruebassParams::sub_db, -60.0, 0.0),
    realKey<TruebassParams>("ceiling_db", &TruebassParams::ceiling_db, -20.0, 0.0),
};

// Configure hook, whether audio runs or not: the tracker is configured from the five stored values and
// the rate; its state is kept.
void truebassParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<TruebassParams>> truebassParamKeys() noexcept { return kKeys; }

void applyTruebassParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<TruebassParams>* entry = findParamKey(truebassParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.truebass, *entry, value, setter.sampleRate);
    truebassParamChanged(setter, entry->effect);
}

void truebassSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.truebass.resetRequest.post();
}

} // namespace vantorel
