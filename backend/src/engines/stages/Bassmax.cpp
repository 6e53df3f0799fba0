#include "engines/stages/Bassmax.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void BassmaxState::process(float*, uint32_t, uint32_t) noexcept {}
void BassmaxState::reset() noexcept {}

void startBassmax(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassmaxRequests(DspState&, const EngineConfig&) noexcept {}

void logBassmaxActivation(const EngineConfig&, const StageStart&) {}

namespace {

constexpr std::array kKeys{
    realKey<BassmaxParams>("pultec_freq", &BassmaxParams::pultec_freq, 30.0, 100.0),
    realKey<BassmaxParams>("pultec_boost_db", &BassmaxParams::pultec_boost_db, 0.0, 10.0),
    realKey<BassmaxParams>("pultec_atten_db", &BassmaxParams::pultec_atten_db, 0.0, 10.0),
    realKey<BassmaxParams>("opto_drive_db", &BassmaxParams::opto_drive_db, 0.0, 12.0),
    integerKey<BassmaxParams>("opto_speed", &BassmaxParams::opto_speed, 0, 2),
    realKey<BassmaxParams>("warmth_db", &BassmaxParams::warmth_db, -60.0, 0.0),
};

// Configure hook, whether audio runs or not (after a key, and after every switch): the processing
// object is configured from the stored record and the rate; memories and envelopes stay.
void bassmaxParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<BassmaxParams>> bassmaxParamKeys() noexcept { return kKeys; }

void applyBassmaxParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassmaxParams>* entry = findParamKey(bassmaxParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassmax, *entry, value, setter.sampleRate);
    bassmaxParamChanged(setter, entry->effect);
}

void bassmaxSwitched(const StageSetter& setter, bool on) {
    bassmaxParamChanged(setter, 0);
    if (setter.running && !on) setter.state.bassmax.resetRequest.post();
}

} // namespace vantorel
