#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Bass shelf-and-cut equaliser, low-band optical compressor and warmth ("bassmax").
struct BassmaxParams {
    double pultec_freq = 60.0;      // 30 .. 100, Hz (the cut sits at 4 x this)
    double pultec_boost_db = 3.5;   // 0 .. 10
    double pultec_atten_db = 2.0;   // 0 .. 10
    double opto_drive_db = 3.5;     // 0 .. 12; 0 = compressor off
    int32_t opto_speed = 1;         // truncated, 0 .. 2: 0 slow, 1 normal, 2 fast
    double warmth_db = -12.0;       // -60 .. 0; -59.9 and below = off
    bool enabled = false;           // stage switch

    bool operator==(const BassmaxParams&) const = default;
};

// The bass maximiser's processing object.
class BassmaxState {
public:
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;
    void reset() noexcept;

    double gainReductionDb() const noexcept { return grDb_; }
    double warmthLevelDb() const noexcept { return warmthDb_; }

private:
    double grDb_ = 0.0;
    double warmthDb_ = -100.0;
};

struct BassmaxRegion {
    BassmaxState object;
    uint8_t enabledMirror = 0;
    StageRequest resetRequest;    // switched or reconfigured while audio runs
};

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startBassmax(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceBassmaxRequests(DspState& state, const EngineConfig& config) noexcept;
void logBassmaxActivation(const EngineConfig& config, const StageStart& start);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<BassmaxParams>> bassmaxParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyBassmaxParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void bassmaxSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
