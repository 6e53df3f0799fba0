#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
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

// The leveller's controller. It moves the gain only once the loudness error leaves the tolerance, and
// then until the error is within 0.05 LU: a dead band with hysteresis, so the gain does not hunt around
// the target. The boost is extra gain for programme far below the target, taken back before the gain
// itself moves down.
struct AgcController {
    double gainDb = 0.0;
    double boostDb = 0.0;
    bool moving = false;
    int32_t direction = 0;   // +1 rising, -1 falling, 0 at rest

    // One step from the loudness L (LUFS) measured dtS seconds after the last step: returns gain plus
    // boost in dB. Gain and boost are first held within the record's limits; a loudness that is not
    // finite or at or below the gate, and a step time outside 0 < dtS <= 5, leave them there.
    double step(double loudness, double dtS, const AgcParams& params) noexcept;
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

    // The long-window loudness to steer by, from the short-term loudness L, the leveller's gain plus
    // boost G (in force while L was measured), the step time and the window. It removes the leveller's
    // own gain (the mean over the last 3 s of steps), follows the programme's power with the window's
    // time constant, takes rises of more than 4 dB at once (and holds them 5 s), lets falls of up to 6 dB
    // glide, and after 8 s of falls deeper than that jumps to their mean power. Returns the estimate with
    // G put back; L unchanged when it is no usable measurement.
    double windowLoudness(double loudness, double gainDb, double dtS, double windowS, double gateLufs) noexcept;
};

struct AgcState {
    AgcController controller;
    AgcHistory history;
    StageRequest resetRequest;    // switched off while audio runs
    StageRequest restartRequest;  // loudness reset while audio runs: the reset plus a fresh step schedule
};

// What the meters tick reports of the leveller: the gain the chain applies and the boost within it, in
// dB; 0 while the stage's flag (running, not bypassed, enabled) is off.
struct AgcMeterReadout {
    double trimDb;
    double boostDb;
};
AgcMeterReadout readAgcMeters(const DspState& state, bool on) noexcept;

// Puts the leveller back to its start: gain and boost 0 dB, not moving, history empty, and the gain
// the chain applies 0 dB. Audio thread while audio runs, else any thread under the parameter lock.
void resetLeveller(DspState& state) noexcept;

// The leveller's part of a loudness reset: resetLeveller and the step time back to never, so that the
// leveller starts measuring again with the fresh loudness states. While audio runs it is handed to the
// audio thread as one request, served at the start of its next block that is not a dry run; otherwise
// (the caller then holds the parameter lock) it is done at once.
void restartLeveller(DspState& state, bool audioRuns) noexcept;

struct BlockHandlerHooks;
// Gives the block handler the leveller's two steps.
void installLevellerHooks(BlockHandlerHooks& hooks);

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

} // namespace vantorel
