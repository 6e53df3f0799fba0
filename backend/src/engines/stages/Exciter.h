#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// High-band harmonic exciter ("exciter").
struct ExciterParams {
    double freq = 5000.0;         // 1000 .. 0.45 x sampleRate, Hz
    double drive = 1.0;           // 0.1 .. 3
    double mix_db = -24.0;        // -60 .. 0
    int32_t mode = 2;             // truncated, 0 .. 2: 0 even, 1 odd, 2 both
    bool enabled = false;         // stage switch

    bool operator==(const ExciterParams&) const = default;
};

struct ExciterState {
    Biquad highpass;
    uint8_t enabledMirror = 0;
    double drive = 0.0;
    double mixFactor = 0.0;
    int32_t mode = 2;
    double addedEnergySum = 0.0;   // meters, accumulated per block
    double inputEnergySum = 0.0;
    StageRequest clearMemories;    // switched off while audio runs
};

// The high-pass at freq (held within 100 .. 0.45 x rate, then 10 .. 0.49 x rate, Q 0.707), the drive, the
// mix factor and the mode; returns the mode. Memories are kept.
int32_t designExciter(ExciterState& s, const ExciterParams& params, double sampleRate) noexcept;

// Chain code 18, while the mirror is on.
void exciterStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startExciter(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceExciterRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<ExciterParams>> exciterParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyExciterParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void exciterSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
