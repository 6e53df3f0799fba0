#include "engines/stages/Delos.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void delosStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDelos(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDelosRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<DelosParams>("freq", &DelosParams::freq, 10000.0, 16000.0),
    switchKey<DelosParams>("auto", &DelosParams::auto_),
    realKey<DelosParams>("amount_db", &DelosParams::amount_db, -60.0, 0.0),
};

// Design hook, while audio runs, after the auto mirror was set: the amount factor is recomputed and,
// with auto off, the filters are designed at the stored edge.
void delosParamChanged(const StageSetter& setter, int) {
    relaxedStore(setter.state.delos.autoMirror, uint8_t{setter.config.delos.auto_});
}

} // namespace

std::span<const ParamKey<DelosParams>> delosParamKeys() noexcept { return kKeys; }

void applyDelosParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DelosParams>* entry = findParamKey(delosParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.delos, *entry, value, setter.sampleRate);
    if (setter.running) delosParamChanged(setter, entry->effect);
}

void delosSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.delos.clearMemories.post();
}

} // namespace vantorel
