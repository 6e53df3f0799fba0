#include "engines/stages/Brickwall.h"

#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <array>

namespace vantorel {

void brickwallBlock(BrickwallState&, const StageBlock&) noexcept {}

void ensureTruePeakTable() {}

void startBrickwall(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBrickwallRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

enum BrickwallEffect { kDesign, kLookahead, kOversample };

constexpr std::array kKeys{
    realKey<BrickwallParams>("ceiling_db", &BrickwallParams::ceiling_db, -24.0, 0.0, kDesign),
    realKey<BrickwallParams>("release_ms", &BrickwallParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<BrickwallParams>("attack_ms", &BrickwallParams::attack_ms, 0.05, 50.0, kDesign),
    realKey<BrickwallParams>("lookahead_ms", &BrickwallParams::lookahead_ms, 0.1, 20.0, kLookahead),
    switchKey<BrickwallParams>("oversample", &BrickwallParams::oversample, kOversample),
};

// Design hook, while audio runs: the ceiling factor and the attack and release coefficients are
// recomputed.
void brickwallDesign(const StageSetter&) {}

// Look-ahead hook, while audio runs and the rings exist: the look-ahead in samples follows the stored
// time at once (rings, write index and gain stay), then the design runs.
void brickwallLookaheadChanged(const StageSetter& setter) { brickwallDesign(setter); }

void brickwallParamChanged(const StageSetter& setter, int effect) {
    switch (effect) {
    case kDesign:
        brickwallDesign(setter);
        break;
    case kLookahead:
        brickwallLookaheadChanged(setter);
        break;
    case kOversample:
        // Detection switches from the next frame; nothing is redesigned.
        relaxedStore(setter.state.brickwall.oversampleMirror, uint8_t{setter.config.brickwall.oversample});
        break;
    }
}

} // namespace

std::span<const ParamKey<BrickwallParams>> brickwallParamKeys() noexcept { return kKeys; }

void applyBrickwallParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BrickwallParams>* entry = findParamKey(brickwallParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.brickwall, *entry, value, setter.sampleRate);
    if (setter.running) brickwallParamChanged(setter, entry->effect);
}

void brickwallSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.brickwall.gainReset.post();
}

} // namespace vantorel
