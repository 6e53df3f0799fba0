#include "engines/stages/Exciter.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void exciterStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startExciter(DspState&, const EngineConfig&, const StageStart&) {}

void serviceExciterRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<ExciterParams>("freq", &ExciterParams::freq, fixedLimit(1000.0), rateLimit(0.45)),
    realKey<ExciterParams>("drive", &ExciterParams::drive, 0.1, 3.0),
    realKey<ExciterParams>("mix_db", &ExciterParams::mix_db, -60.0, 0.0),
    integerKey<ExciterParams>("mode", &ExciterParams::mode, 0, 2),
};

// Design hook, while audio runs: the high-pass and the three values are recomputed; memories stay.
void exciterParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<ExciterParams>> exciterParamKeys() noexcept { return kKeys; }

void applyExciterParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<ExciterParams>* entry = findParamKey(exciterParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.exciter, *entry, value, setter.sampleRate);
    if (setter.running) exciterParamChanged(setter, entry->effect);
}

void exciterSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.exciter.clearMemories.post();
}

} // namespace vantorel
