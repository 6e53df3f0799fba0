#pragma once

#include "engines/Biquad.h"
#include "engines/SetterPattern.h"
#include "engines/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Linked stereo bus compressor with a soft knee ("glue"). The audio thread reads threshold_db and
// knee_db directly.
struct GlueParams {
    double threshold_db = -12.0;  // -60 .. 0, dBFS (centre of the knee)
    double ratio = 2.0;           // 1 .. 20
    double attack_ms = 30.0;      // 0.1 .. 500
    double release_ms = 200.0;    // 1 .. 5000
    double knee_db = 6.0;         // 0 .. 24
    double makeup_db = 0.0;       // -12 .. 24
    double sc_hp_hz = 0.0;        // 0 .. 0.45 x sampleRate, Hz; 0 = side-chain high-pass off
    double prog = 0.0;            // 0 .. 1
    int32_t detector_mode = 0;    // truncated, 0 .. 2: 0 peak, 1 RMS, 2 auto
    bool enabled = false;         // stage switch

    bool operator==(const GlueParams&) const = default;
};

struct GlueState {
    uint8_t enabledMirror = 0;
    float peakEnvelope = 0.0f;
    float meanSquare = 0.0f;
    std::array<Biquad, 2> sidechain;   // left and right
    uint8_t sidechainOn = 0;
    double attack = 0.0;
    double release = 0.0;
    double attackAuto = 0.0;
    double releaseAuto = 0.0;
    double kneeLower = 0.0;
    double kneeUpper = 0.0;
    double makeup = 0.0;
    double slope = 0.0;
    double prog = 0.0;
    int32_t detectorMode = 0;
    double rmsCoefficient = 0.0;
    float glueGain = 1.0f;        // meter: smallest gain
    float glueLevel = 0.0f;       // meter: largest detector level
    StageRequest clearMemories;   // switched off while audio runs
};

// Chain code 16, while the mirror is on.
void glueStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startGlue(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceGlueRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<GlueParams>> glueParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyGlueParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void glueSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
