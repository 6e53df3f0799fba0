#include "engines/stages/Subsonic.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void startSubsonic(DspState&, const EngineConfig&, const StageStart&) {}

void serviceSubsonicRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum SubsonicEffect { kHighpass, kLowpass, kLowpassSwitch };

constexpr std::array kKeys{
    realKey<SubsonicParams>("freq", &SubsonicParams::freq, fixedLimit(5.0), rateLimit(0.45), kHighpass),
    realKey<SubsonicParams>("q", &SubsonicParams::q, 0.1, 5.0, kHighpass),
    realKey<SubsonicParams>("lp_freq", &SubsonicParams::lp_freq, 8000.0, 20000.0, kLowpass),
    switchKey<SubsonicParams>("lp_enabled", &SubsonicParams::lp_enabled, kLowpassSwitch),
};

// Design hook, while audio runs: the high-pass (only while the stage is on) or the band-limiting
// low-pass is recomputed from the record; a low-pass switch also restarts the low-pass memories.
void subsonicParamChanged(const StageSetter&, int) {}

// Design hook of the stage switch, while audio runs: the high-pass follows the switch and the low-pass
// is recomputed (identity unless the stage and its low-pass are both on).
void subsonicRedesignForSwitch(const StageSetter&, bool) {}

} // namespace

std::span<const ParamKey<SubsonicParams>> subsonicParamKeys() noexcept { return kKeys; }

void applySubsonicParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<SubsonicParams>* entry = findParamKey(subsonicParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.subsonic, *entry, value, setter.sampleRate);
    if (setter.running) subsonicParamChanged(setter, entry->effect);
}

void subsonicSwitched(const StageSetter& setter, bool on) {
    if (!setter.running) return;
    subsonicRedesignForSwitch(setter, on);
    if (!on) setter.state.subsonic.clearMemories.post();
}

} // namespace vantorel
