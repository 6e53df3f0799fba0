#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Three-band transient restorer ("natdyn").
struct NatdynParams {
    double amount = 0.5;          // 0 .. 1
    double max_db = 6.0;          // 0 .. 12
    double thresh_db = 4.0;       // 1 .. 12
    double attack_ms = 0.5;       // 0.1 .. 5
    double punch_ms = 15.0;       // 5 .. 50
    double release_ms = 20.0;     // 5 .. 100
    double guard = 0.7;           // 0 .. 1
    double lo_split = 200.0;      // 80 .. 400, Hz
    double hi_split = 3000.0;     // 1500 .. 6000, Hz
    double lo_weight = 1.0;       // 0 .. 2
    double mid_weight = 1.0;      // 0 .. 2
    double hi_weight = 1.0;       // 0 .. 2
    bool enabled = false;         // stage switch

    bool operator==(const NatdynParams&) const = default;
};

// The transient restorer's processing object.
class NatdynState {
public:
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;
    void reset() noexcept;

    // Meter: per band (low, mid, high) the largest gain ratio since the readout took it.
    double bandGainPeak[3] = {1.0, 1.0, 1.0};
};

struct NatdynRegion {
    NatdynState object;
    uint8_t enabledMirror = 0;
    StageRequest resetRequest;    // switched off or reconfigured while audio runs
};

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startNatdyn(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceNatdynRequests(DspState& state, const EngineConfig& config) noexcept;
void logNatdynActivation(const EngineConfig& config, const StageStart& start);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<NatdynParams>> natdynParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyNatdynParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void natdynSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
