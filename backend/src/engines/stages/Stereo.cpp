#include "engines/stages/Stereo.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamLock.h"
#include "engines/control/StageSetter.h"

#include <Poco/Logger.h>
#include <array>
#include <string>

namespace vantorel {

void stereoStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startStereo(DspState&, const EngineConfig&, const StageStart&) {}

void serviceStereoRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<StereoParams>("width", &StereoParams::width, 0.0, 2.0),
    realKey<StereoParams>("max_width", &StereoParams::max_width, 1.0, 2.0),
    realKey<StereoParams>("min_corr", &StereoParams::min_corr, 0.0, 0.8),
    nonZeroSwitchKey<StereoParams>("dynamic", &StereoParams::dynamic),
};

// While audio runs, the audio thread's copy follows the record; nothing else is recomputed.
void stereoParamChanged(const StageSetter& setter, int) {
    const StereoParams& p = setter.config.stereo;
    StereoState& s = setter.state.stereo;
    relaxedStore(s.width, p.width);
    relaxedStore(s.maxWidth, p.max_width);
    relaxedStore(s.minCorr, p.min_corr);
    relaxedStore(s.dynamic, uint8_t{p.dynamic});
}

} // namespace

std::span<const ParamKey<StereoParams>> stereoParamKeys() noexcept { return kKeys; }

void applyStereoParam(const StageSetter& setter, std::string_view key, double value) {
    if (key == "bass_mono_hz" || key == "bass_mono_enabled") {
        // Older clients still send these here. Preset applications run under a held lock and would log
        // once per stage: stay quiet then.
        Poco::Logger& log = Poco::Logger::get("vantorel.engine");
        if (!paramsHeld && log.information()) {
            poco_information(log, "stereo." + std::string(key) + " ignored -- bass-mono lives in the Bass-Mono stage");
        }
        return;
    }
    const ParamKey<StereoParams>* entry = findParamKey(stereoParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.stereo, *entry, value, setter.sampleRate);
    if (setter.running) stereoParamChanged(setter, entry->effect);
}

void stereoSwitched(const StageSetter& setter, bool on) {
    // Off puts the width readout back to 1.0 whether audio runs or not.
    if (on) return;
    if (setter.running) {
        setter.state.stereo.widthReset.post();
    } else {
        relaxedStore(setter.state.stereo.effectiveWidth, 1.0);
    }
}

} // namespace vantorel
