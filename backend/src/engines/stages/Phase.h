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

// All-pass cascade at f, 2f, 4f and 8f ("phase").
struct PhaseParams {
    double freq = 100.0;       // 20 .. 0.2 x sampleRate, Hz (base frequency)
    double q = 0.5;            // 0.1 .. 5
    int32_t stages = 4;        // truncated, 1 .. 4
    bool enabled = false;      // stage switch

    bool operator==(const PhaseParams&) const = default;
};

struct PhaseState {
    std::array<Biquad, 4> allpass;
    uint8_t enabledMirror = 0;
    int32_t sectionCount = 4;
    // Meters: the most positive and most negative samples before and after the cascade. The body merges
    // each block's extremes with atomic maximum and minimum (0 is neutral to both), so a meters tick that
    // exchanges them with 0 in the middle of a block loses nothing.
    float inMax = 0.0f;
    float inMin = 0.0f;
    float outMax = 0.0f;
    float outMin = 0.0f;
};

// Designs the four sections at f, 2f, 4f and 8f, all with one Q, and returns the section count: 0 while
// `on` is false (every section identity), else the stages held within 1 .. 4. A section beyond the count,
// or at or above 0.49 x rate, is identity but still counted. Writes coefficients only, each whole.
int32_t designPhaseRotator(std::array<Biquad, 4>& sections, double freq, double q, int32_t stages, double rate,
                           bool on) noexcept;

// Chain code 2, whether the stage is on or off: the cascade (identity while off) and the extremes before
// and after it, which the meters report in either case, except from a dry run. A non-finite sample passes
// but stays out of the extremes; memories it made non-finite start again from rest after the block.
void phaseStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// The block of a stage that is off, as the chain passes it on: its extremes go to the meters as both
// those before and after the cascade (except from a dry run).
void phasePassThrough(DspState& state, const StageBlock& block) noexcept;
// The stage comes back on while audio runs (audio thread, before its first block): the cascade's
// memories, left from when it last ran, start from rest.
void resumePhase(DspState& state) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startPhase(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void servicePhaseRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<PhaseParams>> phaseParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyPhaseParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void phaseSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
