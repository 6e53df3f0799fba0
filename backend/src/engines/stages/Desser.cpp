#include "engines/stages/Desser.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void desserStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDesser(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDesserRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum DesserEffect { kDesign, kProg };

constexpr std::array kKeys{
    realKey<DesserParams>("freq", &DesserParams::freq, fixedLimit(1000.0), rateLimit(0.45), kDesign),
    realKey<DesserParams>("threshold_db", &DesserParams::threshold_db, -60.0, 0.0, kDesign),
    realKey<DesserParams>("ratio", &DesserParams::ratio, 1.0, 20.0, kDesign),
    realKey<DesserParams>("attack_ms", &DesserParams::attack_ms, 0.05, 50.0, kDesign),
    realKey<DesserParams>("release_ms", &DesserParams::release_ms, 1.0, 1000.0, kDesign),
    realKey<DesserParams>("range_db", &DesserParams::range_db, -40.0, 0.0, kDesign),
    realKey<DesserParams>("prog", &DesserParams::prog, 0.0, 1.0, kProg),
};

// Design hook, while audio runs: the side-chain filter and the coefficients are recomputed; memories
// stay.
void desserDesign(const StageSetter&) {}

void desserParamChanged(const StageSetter& setter, int effect) {
    if (effect == kProg) {
        relaxedStore(setter.state.desser.prog, setter.config.desser.prog);  // no new design
    } else {
        desserDesign(setter);
    }
}

} // namespace

std::span<const ParamKey<DesserParams>> desserParamKeys() noexcept { return kKeys; }

void applyDesserParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DesserParams>* entry = findParamKey(desserParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.desser, *entry, value, setter.sampleRate);
    if (setter.running) desserParamChanged(setter, entry->effect);
}

void desserSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.desser.clearMemories.post();
}

} // namespace vantorel
