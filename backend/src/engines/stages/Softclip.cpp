#include "engines/stages/Softclip.h"

#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void softclipBlock(SoftclipState&, const StageBlock&) noexcept {}

void startSoftclip(DspState&, const EngineConfig&, const StageStart&) {}

void serviceSoftclipRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<SoftclipParams>("threshold_db", &SoftclipParams::threshold_db, -24.0, 0.0),
    realKey<SoftclipParams>("ceiling_db", &SoftclipParams::ceiling_db, -24.0, 0.0),
    realKey<SoftclipParams>("knee", &SoftclipParams::knee, 0.1, 10.0),
};

// Design hook, while audio runs: threshold, ceiling and knee are recomputed.
void softclipParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<SoftclipParams>> softclipParamKeys() noexcept { return kKeys; }

void applySoftclipParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<SoftclipParams>* entry = findParamKey(softclipParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.softclip, *entry, value, setter.sampleRate);
    if (setter.running) softclipParamChanged(setter, entry->effect);
}

void softclipSwitched(const StageSetter&, bool) {
    // The curve holds no memory: flag and mirror are all there is to switch.
}

} // namespace vantorel
