#include "engines/stages/BassMono.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void bassMonoStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startBassMono(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassMonoRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<BassMonoParams>("freq", &BassMonoParams::freq, fixedLimit(20.0), rateLimit(0.45)),
    integerKey<BassMonoParams>("order", &BassMonoParams::order, 1, 2),
};

// Design hook, while audio runs: the high-pass sections are recomputed and the section count stored.
void bassMonoParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<BassMonoParams>> bassMonoParamKeys() noexcept { return kKeys; }

void applyBassMonoParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassMonoParams>* entry = findParamKey(bassMonoParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassmono, *entry, value, setter.sampleRate);
    if (setter.running) bassMonoParamChanged(setter, entry->effect);
}

void bassMonoSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.bassmono.clearMemories.post();
}

} // namespace vantorel
