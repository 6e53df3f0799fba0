#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Block-wise repair of clipped runs ("declip"). The audio thread reads threshold at every block.
struct DeclipParams {
    double threshold = 0.97;   // 0.5 .. 0.999, linear magnitude counted as clipped
    bool enabled = false;      // stage switch

    bool operator==(const DeclipParams&) const = default;
};

// Run state of one channel: whether the last block ended inside a clipped run, and the last good sample.
struct DeclipChannel {
    uint8_t inRun = 0;
    float lastGood = 0.0f;
};

struct DeclipState {
    std::array<DeclipChannel, 8> runs{};
    uint8_t enabledMirror = 0;
    int32_t declipFixed = 0;      // meter: repaired samples, atomic adds only
    StageRequest clearRuns;       // switched off while audio runs
};

// Repairs one channel of one block in place (stride `channels`) and returns how many samples it replaced.
uint32_t declipChannel(float* buffer, uint32_t channels, uint32_t channel, uint32_t frames, float threshold,
                       DeclipChannel& run) noexcept;
void resetDeclipChannel(DeclipChannel& run) noexcept;
// After the block's repairs, dry runs included: when any channel's run state is no longer finite (a NaN or
// infinity reached the stage), every channel's run state starts again from its reset value, so no later
// run is bridged from it. True when it did.
bool restartNonFiniteDeclipRuns(DeclipState& declip) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDeclip(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDeclipRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DeclipParams>> declipParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDeclipParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void declipSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
