#pragma once

#include "engines/SetterPattern.h"
#include "engines/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// R128 loudness leveller: stage id and setter target "agc", JSON object "agc_r128". The audio thread
// reads enabled and every value directly (the stage has no mirror).
struct AgcParams {
    double target_lufs = -23.0;    // -40 .. 0, LUFS
    double max_gain_db = 12.0;     // 0 .. 24
    double max_atten_db = -12.0;   // -24 .. 0
    double tolerance_lu = 0.8;     // 0 .. 6
    double up_db_per_s = 0.3;      // 0.05 .. 6
    double down_db_per_s = 0.8;    // 0.05 .. 12
    double gate_lufs = -50.0;      // -70 .. -20
    double window_s = 3.0;         // 3 .. 60; above 3 the long-window estimate is used
    double boost_db = 0.0;         // 0 .. 12; 0 = boost off
    double boost_rate = 1.0;       // 0.1 .. 6, dB/s
    double boost_below_lu = 8.0;   // 2 .. 20
    bool enabled = false;          // stage switch

    bool operator==(const AgcParams&) const = default;
};

// The leveller's controller.
struct AgcController {
    double gainDb = 0.0;
    double boostDb = 0.0;
    bool moving = false;
    int32_t direction = 0;
};

// The long-window loudness estimate: one entry per leveller step.
struct AgcHistory {
    static constexpr int kEntries = 128;
    struct Entry {
        double gainDb = 0.0;
        double dtS = 0.0;
    };
    std::array<Entry, kEntries> entries{};
    int32_t writeIndex = 0;
    int32_t count = 0;
    bool primed = false;
    double averagePower = 0.0;
    double holdS = 0.0;
    double dropTimeS = 0.0;
    double dropEnergy = 0.0;
};

struct AgcState {
    AgcController controller;
    AgcHistory history;
    StageRequest resetRequest;    // switched off or loudness reset while audio runs
};

// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceAgcRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<AgcParams>> agcParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyAgcParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void agcSwitched(const StageSetter& setter, bool on);
// Puts the leveller back to its start: gain and boost 0 dB, not moving, history empty, and the gain
// the chain applies 0 dB. Audio thread while audio runs, else any thread under the parameter lock.
void resetLeveller(DspState& state) noexcept;

} // namespace vantorel
