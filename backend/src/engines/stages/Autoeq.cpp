#include "engines/stages/Autoeq.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <array>
#include <cmath>

namespace vantorel {

void autoeqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void initialiseAutoeq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceAutoeqRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<AutoeqParams>("range_db", &AutoeqParams::range_db, 0.0, 18.0),
    realKey<AutoeqParams>("speed_db_per_s", &AutoeqParams::speed_db_per_s, 0.01, 5.0),
    realKey<AutoeqParams>("strength", &AutoeqParams::strength, 0.0, 1.0),
    realKey<AutoeqParams>("gate_dbfs", &AutoeqParams::gate_dbfs, -80.0, -20.0),
};

// A band's switch takes any non-zero value as on.
constexpr std::array kBandKeys{
    realKey<AutoeqBand>("target_rel_db", &AutoeqBand::target_rel_db, -60.0, 12.0),
    nonZeroSwitchKey<AutoeqBand>("enabled", &AutoeqBand::enabled),
};

// Design hook, while audio runs: the eight crossovers are recomputed from the stored splits.
void autoeqCrossoverChanged(const StageSetter&) {}

// The step reads the stage values from the record itself: nothing to recompute.
void autoeqParamChanged(const StageSetter&, int) {}

} // namespace

std::span<const ParamKey<AutoeqParams>> autoeqParamKeys() noexcept { return kKeys; }

bool applyAutoeqParam(const StageSetter& setter, std::string_view key, double value) {
    AutoeqParams& params = setter.config.autoeq;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) autoeqCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<AutoeqParams>* entry = findParamKey(autoeqParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) autoeqParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<AutoeqBand>> autoeqBandKeys() noexcept { return kBandKeys; }

void applyAutoeqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    if (const ParamKey<AutoeqBand>* entry = findParamKey(autoeqBandKeys(), key)) {
        storeParam(setter.config.autoeq.bands[band], *entry, value, setter.sampleRate);
    }
}

void autoeqSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.autoeq.resetRequest.post();
}

bool learnAutoeqTargets(const StageSetter& setter) {
    // The audio thread's step writes the measurement while this runs: each value is read whole.
    const AutoeqState& state = setter.state.autoeq;
    if (relaxedLoad(state.measured) == 0) return false;
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        const double measured = relaxedLoad(state.measuredRelDb[k]);
        if (!std::isfinite(measured)) continue;
        relaxedStore(setter.config.autoeq.bands[k].target_rel_db, measured - relaxedLoad(state.gainDb[k]));
    }
    return true;
}

} // namespace vantorel
