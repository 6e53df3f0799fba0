#pragma once

#include "engines/SetterPattern.h"
#include "engines/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <vector>
#include <span>
#include <string_view>

namespace vantorel {

// Look-ahead peak limiter with optional 4x true-peak detection ("brickwall").
struct BrickwallParams {
    double ceiling_db = -1.0;     // -24 .. 0, dBTP
    double release_ms = 80.0;     // 1 .. 5000
    double attack_ms = 0.5;       // 0.05 .. 50
    double lookahead_ms = 1.5;    // 0.1 .. 20
    bool oversample = true;       // on when >= 0.5
    bool enabled = false;         // stage switch

    bool operator==(const BrickwallParams&) const = default;
};

// Look-ahead limiter state. The rings hold ringLength samples per configured channel; they are sized
// with the other buffers at engine start, before the stage's initialisation, and never while audio
// runs. blockGainMin and blockPeak are the body's smallest gain and largest detected peak in this block;
// the chain merges them into the meters (unless dry run) and puts them back to 1 and 0.
struct BrickwallState {
    static constexpr int32_t kRingLength = 4096;

    uint8_t enabledMirror = 0;
    uint8_t oversampleMirror = 1;
    int32_t ringLength = 0;       // 0 until the rings exist: the stage then does nothing
    int32_t lookaheadSamples = 0;
    int32_t writeIndex = 0;
    double gain = 1.0;
    double ceilingFactor = 1.0;
    double attack = 0.0;
    double release = 0.0;
    std::array<std::vector<float>, 8> sampleRings;
    std::array<std::vector<float>, 8> peakRings;
    float brickwallGain = 1.0f;   // meters
    float brickwallPeak = 0.0f;
    float blockGainMin = 1.0f;
    float blockPeak = 0.0f;
    StageRequest gainReset;       // switched off while audio runs
};

// The limiter over one block of the output, while its mirror is on and ringLength > 0.
void brickwallBlock(BrickwallState& brickwall, const StageBlock& block) noexcept;

// Builds the process-wide true-peak interpolation table the first time it is called.
void ensureTruePeakTable();
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startBrickwall(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceBrickwallRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<BrickwallParams>> brickwallParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyBrickwallParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void brickwallSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
