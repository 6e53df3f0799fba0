#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// High-frequency restoration above the bandwidth edge ("delos").
struct DelosParams {
    double freq = 16000.0;        // 10000 .. 16000, Hz (fixed edge while auto is off)
    bool auto_ = true;            // key "auto" (a C++ keyword): on when >= 0.5, edge from the analyser
    double amount_db = -12.0;     // -60 .. 0
    bool enabled = false;         // stage switch

    bool operator==(const DelosParams&) const = default;
};

struct DelosState {
    Biquad bandpass;
    Biquad lowpass;
    Biquad highpass;
    uint8_t enabledMirror = 0;
    uint8_t autoMirror = 1;
    double amountFactor = 0.0;
    double edgeInUseHz = 16000.0;
    double sourceEnergy = 0.0;       // smoothed powers
    double generatedEnergy = 0.0;
    uint8_t active = 0;              // worked in the last block
    double addedEnergySum = 0.0;     // meters, accumulated per block
    double sourceEnergySum = 0.0;
    StageRequest clearMemories;      // switched off while audio runs
};

// Chain code 1, while the mirror is on.
void delosStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDelos(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDelosRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DelosParams>> delosParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDelosParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void delosSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
