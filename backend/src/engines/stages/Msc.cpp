#include "engines/stages/Msc.h"

#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void mscStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMsc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMscRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum MscEffect { kDesign, kSwitch, kProg, kDetectorMode };

constexpr std::array kSideKeys{
    realKey<CompressorParams>("threshold_db", &CompressorParams::threshold_db, -90.0, 0.0, kDesign),
    realKey<CompressorParams>("ratio", &CompressorParams::ratio, 1.0, 50.0, kDesign),
    realKey<CompressorParams>("attack_ms", &CompressorParams::attack_ms, 0.05, 200.0, kDesign),
    realKey<CompressorParams>("release_ms", &CompressorParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<CompressorParams>("makeup_db", &CompressorParams::makeup_db, -24.0, 24.0, kDesign),
    switchKey<CompressorParams>("enabled", &CompressorParams::enabled, kSwitch),
    realKey<CompressorParams>("prog", &CompressorParams::prog, 0.0, 1.0, kProg),
    integerKey<CompressorParams>("detector_mode", &CompressorParams::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the half's coefficients are recomputed.
void mscSideDesign(const StageSetter&, int32_t) {}

// Action hook, while audio runs, after the half's switch or detector mode was copied into the state: its
// peak envelope (and, for a detector change, its mean square) restarts at zero.
void mscSideDetectorRestarted(const StageSetter&, int32_t, int) {}

} // namespace

std::span<const ParamKey<CompressorParams>> mscSideKeys() noexcept { return kSideKeys; }

void applyMscSideParam(const StageSetter& setter, int32_t side, std::string_view key, double value) {
    const ParamKey<CompressorParams>* entry = findParamKey(mscSideKeys(), key);
    if (entry == nullptr) return;
    CompressorParams& params = side == 0 ? setter.config.msc.mid : setter.config.msc.side;
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    MscState& s = setter.state.msc;
    MscHalf& half = side == 0 ? s.mid : s.side;
    switch (entry->effect) {
    case kDesign:
        mscSideDesign(setter, side);
        break;
    case kSwitch:
        relaxedStore(side == 0 ? s.midOnMirror : s.sideOnMirror, uint8_t{params.enabled});
        mscSideDetectorRestarted(setter, side, entry->effect);
        break;
    case kProg:
        relaxedStore(half.prog, params.prog);
        break;
    case kDetectorMode:
        relaxedStore(half.detectorMode, params.detector_mode);
        mscSideDetectorRestarted(setter, side, entry->effect);
        break;
    }
}

void mscSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.msc.clearMemories.post();
}

} // namespace vantorel
