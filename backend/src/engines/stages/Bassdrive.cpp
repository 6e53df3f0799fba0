#include "engines/stages/Bassdrive.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void bassdriveStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startBassdrive(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassdriveRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<BassdriveParams>("freq", &BassdriveParams::freq, 30.0, 200.0),
    realKey<BassdriveParams>("drive", &BassdriveParams::drive, 0.0, 8.0),
    realKey<BassdriveParams>("harm_db", &BassdriveParams::harm_db, -60.0, 0.0),
    realKey<BassdriveParams>("bass_db", &BassdriveParams::bass_db, -12.0, 12.0),
    integerKey<BassdriveParams>("mode", &BassdriveParams::mode, 0, 2),
};

// Design hook, while audio runs: both sections and the four values are recomputed; memories stay.
void bassdriveParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<BassdriveParams>> bassdriveParamKeys() noexcept { return kKeys; }

void applyBassdriveParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassdriveParams>* entry = findParamKey(bassdriveParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassdrive, *entry, value, setter.sampleRate);
    if (setter.running) bassdriveParamChanged(setter, entry->effect);
}

void bassdriveSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.bassdrive.clearMemories.post();
}

} // namespace vantorel
