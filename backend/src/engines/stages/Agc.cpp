#include "engines/stages/Agc.h"

#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void serviceAgcRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.agc.resetRequest.take()) resetLeveller(state);
}

namespace {

constexpr std::array kKeys{
    realKey<AgcParams>("target_lufs", &AgcParams::target_lufs, -40.0, 0.0),
    realKey<AgcParams>("max_gain_db", &AgcParams::max_gain_db, 0.0, 24.0),
    realKey<AgcParams>("max_atten_db", &AgcParams::max_atten_db, -24.0, 0.0),
    realKey<AgcParams>("tolerance_lu", &AgcParams::tolerance_lu, 0.0, 6.0),
    realKey<AgcParams>("up_db_per_s", &AgcParams::up_db_per_s, 0.05, 6.0),
    realKey<AgcParams>("down_db_per_s", &AgcParams::down_db_per_s, 0.05, 12.0),
    realKey<AgcParams>("gate_lufs", &AgcParams::gate_lufs, -70.0, -20.0),
    realKey<AgcParams>("window_s", &AgcParams::window_s, 3.0, 60.0),
    realKey<AgcParams>("boost_db", &AgcParams::boost_db, 0.0, 12.0),
    realKey<AgcParams>("boost_rate", &AgcParams::boost_rate, 0.1, 6.0),
    realKey<AgcParams>("boost_below_lu", &AgcParams::boost_below_lu, 2.0, 20.0),
};

} // namespace

std::span<const ParamKey<AgcParams>> agcParamKeys() noexcept { return kKeys; }

void applyAgcParam(const StageSetter& setter, std::string_view key, double value) {
    // The leveller's next step reads the record itself: nothing to recompute.
    if (const ParamKey<AgcParams>* entry = findParamKey(agcParamKeys(), key)) {
        storeParam(setter.config.agc, *entry, value, setter.sampleRate);
    }
}

void agcSwitched(const StageSetter& setter, bool on) {
    // Off resets the leveller whether audio runs or not, so that switching it on again starts at 0 dB.
    if (on) return;
    if (setter.running) {
        setter.state.agc.resetRequest.post();
    } else {
        resetLeveller(setter.state);
    }
}

void resetLeveller(DspState& state) noexcept {
    state.agc.controller = AgcController{};
    AgcHistory& history = state.agc.history;
    history.writeIndex = 0;
    history.count = 0;
    history.primed = false;
    history.averagePower = 0.0;
    history.holdS = 0.0;
    history.dropTimeS = 0.0;
    history.dropEnergy = 0.0;
    // The meters tick reads these two without a lock.
    relaxedStore(state.agcGainDb, 0.0);
    relaxedStore(state.agcBoostDb, 0.0);
}

} // namespace vantorel
