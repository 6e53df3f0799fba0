#include "engines/stages/Glue.h"

#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void glueStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startGlue(DspState&, const EngineConfig&, const StageStart&) {}

void serviceGlueRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum GlueEffect { kDesign, kProg, kDetectorMode };

constexpr std::array kKeys{
    realKey<GlueParams>("threshold_db", &GlueParams::threshold_db, -60.0, 0.0, kDesign),
    realKey<GlueParams>("ratio", &GlueParams::ratio, 1.0, 20.0, kDesign),
    realKey<GlueParams>("attack_ms", &GlueParams::attack_ms, 0.1, 500.0, kDesign),
    realKey<GlueParams>("release_ms", &GlueParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<GlueParams>("knee_db", &GlueParams::knee_db, 0.0, 24.0, kDesign),
    realKey<GlueParams>("makeup_db", &GlueParams::makeup_db, -12.0, 24.0, kDesign),
    realKey<GlueParams>("sc_hp_hz", &GlueParams::sc_hp_hz, fixedLimit(0.0), rateLimit(0.45), kDesign),
    realKey<GlueParams>("prog", &GlueParams::prog, 0.0, 1.0, kProg),
    integerKey<GlueParams>("detector_mode", &GlueParams::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the stage's coefficients and side-chain filters are recomputed.
void glueDesign(const StageSetter&) {}

// Action hook, while audio runs, after the detector mode was copied into the state: the peak envelope
// and the mean square restart at zero.
void glueDetectorRestarted(const StageSetter&) {}

void glueParamChanged(const StageSetter& setter, int effect) {
    switch (effect) {
    case kDesign:
        glueDesign(setter);
        break;
    case kProg:
        relaxedStore(setter.state.glue.prog, setter.config.glue.prog);  // no new design
        break;
    case kDetectorMode:
        relaxedStore(setter.state.glue.detectorMode, setter.config.glue.detector_mode);
        glueDetectorRestarted(setter);
        break;
    }
}

} // namespace

std::span<const ParamKey<GlueParams>> glueParamKeys() noexcept { return kKeys; }

void applyGlueParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<GlueParams>* entry = findParamKey(glueParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.glue, *entry, value, setter.sampleRate);
    if (setter.running) glueParamChanged(setter, entry->effect);
}

void glueSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.glue.clearMemories.post();
}

} // namespace vantorel
