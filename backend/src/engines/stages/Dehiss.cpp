#include "engines/stages/Dehiss.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamLock.h"
#include "engines/control/StageSetter.h"

#include <Poco/Logger.h>
#include <array>

namespace vantorel {

void dehissBlock(DehissState&, const StageBlock&) noexcept {}

void startDehiss(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDehissRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum DehissBandEffect { kBandFreq, kBandQ, kBandSwitch };

constexpr std::array kKeys{
    realKey<DehissParams>("threshold_offset_db", &DehissParams::threshold_offset_db, 0.0, 24.0),
    realKey<DehissParams>("ratio", &DehissParams::ratio, 1.0, 20.0),
    realKey<DehissParams>("attack_ms", &DehissParams::attack_ms, 0.05, 200.0),
    realKey<DehissParams>("release_ms", &DehissParams::release_ms, 1.0, 5000.0),
    realKey<DehissParams>("floor_track_ms", &DehissParams::floor_track_ms, 100.0, 30000.0),
    realKey<DehissParams>("range_db", &DehissParams::range_db, -40.0, 0.0),
};

constexpr std::array kBandKeys{
    realKey<DehissBand>("freq", &DehissBand::freq, fixedLimit(20.0), rateLimit(0.45), kBandFreq),
    realKey<DehissBand>("q", &DehissBand::q, 0.1, 10.0, kBandQ),
    switchKey<DehissBand>("enabled", &DehissBand::enabled, kBandSwitch),
};

// Design hook, while audio runs: the six expander coefficients are recomputed; envelopes and floors
// stay.
void dehissParamChanged(const StageSetter&, int) {}

// Design hook, while audio runs: the seven crossover splits are recomputed from the band frequencies;
// memories stay.
void dehissCrossoverChanged(const StageSetter&) {}

// Action hook, while audio runs, after a band's switch was stored and mirrored: the band's envelopes
// restart at 0 and its floors at 1.0.
void dehissBandSwitched(const StageSetter&, int32_t) {}

} // namespace

std::span<const ParamKey<DehissParams>> dehissParamKeys() noexcept { return kKeys; }

void applyDehissParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DehissParams>* entry = findParamKey(dehissParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.dehiss, *entry, value, setter.sampleRate);
    if (setter.running) dehissParamChanged(setter, entry->effect);
}

std::span<const ParamKey<DehissBand>> dehissBandKeys() noexcept { return kBandKeys; }

void applyDehissBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<DehissBand>* entry = findParamKey(dehissBandKeys(), key);
    if (entry == nullptr) return;
    DehissParams& params = setter.config.dehiss;
    const double limit = 0.45 * setter.sampleRate;
    switch (entry->effect) {
    case kBandFreq: {
        // The band frequencies place a crossover: the neighbours are pushed so that adjacent bands stay
        // at least a factor 1.05 apart.
        std::array<double, kDehissBandCount> freqs{};
        for (int i = 0; i < kDehissBandCount; ++i) freqs[i] = params.bands[i].freq;
        setCrossoverSplit(freqs.data(), band, clampParam(value, 20.0, limit), limit);
        for (int i = 0; i < kDehissBandCount; ++i) relaxedStore(params.bands[i].freq, freqs[i]);
        if (setter.running) dehissCrossoverChanged(setter);
        break;
    }
    case kBandQ:
        storeParam(params.bands[band], *entry, value, setter.sampleRate);
        // A preset application runs under a lock already held and sets q on every band: stay quiet then.
        if (!paramsHeld) {
            poco_information(Poco::Logger::get("vantorel.engine"),
                             "dehiss.q ignored -- the bands are a crossover now, not band-passes");
        }
        break;
    case kBandSwitch:
        storeParam(params.bands[band], *entry, value, setter.sampleRate);
        if (setter.running) {
            relaxedStore(setter.state.dehiss.bandEnabledMirror[band], uint8_t{params.bands[band].enabled});
            dehissBandSwitched(setter, band);
        }
        break;
    }
}

void dehissSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.dehiss.clearMemories.post();
}

} // namespace vantorel
