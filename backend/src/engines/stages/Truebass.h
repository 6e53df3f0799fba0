#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Missing-fundamental bass synthesiser ("truebass").
struct TruebassParams {
    double lo_hz = 30.0;          // 25 .. 60
    double hi_hz = 100.0;         // 60 .. 160
    double amount_db = -3.0;      // -24 .. 6
    double sub_db = -60.0;        // -60 .. 0; -59.9 and below = sub-octave off
    double ceiling_db = -6.0;     // -20 .. 0, dBFS
    bool enabled = false;         // stage switch

    bool operator==(const TruebassParams&) const = default;
};

// The bass synthesiser's processing object.
class TruebassState {
public:
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;
    void reset() noexcept;

    // Readouts taken by the block handler.
    double reportedFrequency = 0.0;
    double confidence = 0.0;
    double addedLevel = 0.0;
};

struct TruebassRegion {
    TruebassState object;
    uint8_t enabledMirror = 0;
    StageRequest resetRequest;    // switched off or reconfigured while audio runs
};

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startTruebass(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceTruebassRequests(DspState& state, const EngineConfig& config) noexcept;
void logTruebassActivation(const EngineConfig& config, const StageStart& start);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<TruebassParams>> truebassParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyTruebassParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void truebassSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
