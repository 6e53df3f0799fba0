#include "engines/stages/Declip.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

uint32_t declipChannel(float*, uint32_t, uint32_t, uint32_t, float, DeclipChannel&) noexcept { return 0; }

void resetDeclipChannel(DeclipChannel& run) noexcept {
    run.inRun = 0;
    run.lastGood = 0.0f;
}

void startDeclip(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDeclipRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<DeclipParams>("threshold", &DeclipParams::threshold, 0.5, 0.999),
};

} // namespace

std::span<const ParamKey<DeclipParams>> declipParamKeys() noexcept { return kKeys; }

void applyDeclipParam(const StageSetter& setter, std::string_view key, double value) {
    // The audio thread reads the stored threshold at the start of every block: nothing to recompute.
    if (const ParamKey<DeclipParams>* entry = findParamKey(declipParamKeys(), key)) {
        storeParam(setter.config.declip, *entry, value, setter.sampleRate);
    }
}

void declipSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.declip.clearRuns.post();
}

} // namespace vantorel
