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

// Notch cascade at the mains fundamental and its first harmonics ("dehum").
struct DehumParams {
    double freq = 50.0;        // 30 .. 0.45 x sampleRate, Hz (fundamental)
    double q = 30.0;           // 1 .. 100
    int32_t harmonics = 3;     // truncated, 0 .. 3 (harmonics notched besides the fundamental)
    bool enabled = false;      // stage switch

    bool operator==(const DehumParams&) const = default;
};

// Four notch sections at f, 2f, 3f and 4f, run by the chain's head after the subsonic sections;
// sections beyond the count hold identity coefficients.
struct DehumState {
    std::array<Biquad, 4> notch;
    uint8_t enabledMirror = 0;
    int32_t sectionCount = 4;
};

// Designs the notches at freq x m (m = 1 .. harmonics + 1, all with Q q) and returns that count; a notch at
// or above 0.49 x rate stays identity but still counts. Off: all four identity, and 0. Never touches the
// memories.
int32_t designDehum(std::array<Biquad, 4>& notch, double freq, double q, int32_t harmonics, double sampleRate,
                    bool on) noexcept;

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDehum(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDehumRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DehumParams>> dehumParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDehumParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void dehumSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
