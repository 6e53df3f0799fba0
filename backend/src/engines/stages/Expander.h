#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Downward expander and gate, one detector per channel ("expander").
struct ExpanderParams {
    double threshold_db = -55.0;  // -90 .. 0, dBFS
    double ratio = 4.0;           // 1 .. 100
    double attack_ms = 1.0;       // 0.05 .. 100
    double release_ms = 200.0;    // 1 .. 5000
    double range_db = -20.0;      // -80 .. 0
    bool enabled = false;         // stage switch

    bool operator==(const ExpanderParams&) const = default;
};

// blockGainMin is the body's smallest gain in this block; the chain merges it into expanderGain after the
// tail (unless dry run) and puts it back to 1.
struct ExpanderState {
    float envelope[8] = {};
    uint8_t enabledMirror = 0;
    double attack = 0.0;
    double release = 0.0;
    double threshold = 1.0;
    double floor = 1.0;
    double exponent = 0.0;
    float expanderGain = 1.0f;    // meter: smallest gain
    float expanderLevel = 0.0f;   // meter: largest envelope (plain store by the body)
    float blockGainMin = 1.0f;
    StageRequest clearMemories;   // switched off while audio runs
};

// Coefficients from the record: detector times, threshold, floor and the exponent ratio - 1. Coefficients
// only: envelopes stay.
void designExpander(ExpanderState& state, const ExpanderParams& params, double rate) noexcept;

// Chain code 4, while the mirror (held for the block) is on.
void expanderStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startExpander(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceExpanderRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<ExpanderParams>> expanderParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyExpanderParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void expanderSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
