#include "engines/stages/Eq.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>

namespace vantorel {

void eqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startEq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceEqRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

// A band's "enabled" is not a band key: it has its own switch.
constexpr std::array kBandKeys{
    integerKey<EqBand>("type", &EqBand::type, 0, 4),
    realKey<EqBand>("freq", &EqBand::freq, fixedLimit(10.0), rateLimit(0.49)),
    realKey<EqBand>("gain_db", &EqBand::gain_db, -24.0, 24.0),
    realKey<EqBand>("q", &EqBand::q, 0.1, 18.0),
};

// Design hook, while audio runs: the band's coefficients are recomputed (pass-through while it is off).
void eqBandChanged(const StageSetter&, int32_t) {}

} // namespace

std::span<const ParamKey<EqBand>> eqBandKeys() noexcept { return kBandKeys; }

void applyEqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<EqBand>* entry = findParamKey(eqBandKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.eq.bands[band], *entry, value, setter.sampleRate);
    if (setter.running) eqBandChanged(setter, band);
}

void applyEqBandEnabled(const StageSetter& setter, int32_t band, bool on) {
    relaxedStore(setter.config.eq.bands[band].enabled, on);
    relaxedStore(setter.state.eq.bandEnabledMirror[band], uint8_t{on});
    if (setter.running) eqBandChanged(setter, band);
}

void eqSwitched(const StageSetter&, bool) {
    // The chain reads the flag itself; the band memories stay as they are.
}

} // namespace vantorel
