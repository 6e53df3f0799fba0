#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Split-band de-esser ("desser").
struct DesserParams {
    double freq = 6500.0;         // 1000 .. 0.45 x sampleRate, Hz (split)
    double threshold_db = -22.0;  // -60 .. 0, dBFS
    double ratio = 4.0;           // 1 .. 20
    double attack_ms = 0.5;       // 0.05 .. 50
    double release_ms = 50.0;     // 1 .. 1000
    double range_db = -9.0;       // -40 .. 0
    double prog = 0.0;            // 0 .. 1
    bool enabled = false;         // stage switch

    bool operator==(const DesserParams&) const = default;
};

// blockGainMin as for the expander.
struct DesserState {
    Biquad sidechain;
    uint8_t enabledMirror = 0;
    float envelope[8] = {};
    double attack = 0.0;
    double release = 0.0;
    double threshold = 1.0;
    double floor = 1.0;
    double slope = 0.0;
    double prog = 0.0;
    float desserGain = 1.0f;      // meter: smallest gain
    float desserLevel = 0.0f;     // meter: largest envelope (plain store by the body)
    float blockGainMin = 1.0f;
    StageRequest clearMemories;   // switched off while audio runs
};

// Coefficients from the record: the side-chain high-pass at the split, detector times, threshold, floor
// and slope. prog is not part of the design (its setter copies it). Coefficients only: memories stay.
void designDesser(DesserState& state, const DesserParams& params, double rate) noexcept;

// Chain code 5, while the mirror (held for the block) is on.
void desserStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDesser(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDesserRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DesserParams>> desserParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDesserParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void desserSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
