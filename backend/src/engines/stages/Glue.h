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

// Legend: one linked detector (peak envelope and mean square of max(|left|, |right|) after the optional
// side-chain high-pass); kneeLower/kneeUpper are the linear knee edges, threshold +- knee/2; slope is
// (r - 1) / r; the *Auto coefficients are the faster times the auto detector moves toward on crest-heavy
// material. The mean square runs with the multiband stage's rmsCoefficient (30 ms).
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
    float glueGain = 1.0f;        // meter: smallest gain
    float glueLevel = 0.0f;       // meter: largest detector level
    StageRequest clearMemories;   // switched off while audio runs: peak envelope and side-chain memories
    StageRequest detectorReset;   // detector mode changed: peak envelope and mean square
};

// Detector times, knee edges, slope, makeup and side-chain filters (not prog or detector mode).
void designGlue(GlueState& state, const GlueParams& params, double rate) noexcept;
// The static curve in dB (0 or negative) for a level `overDb` above the threshold: a quadratic soft
// knee of width kneeDb around the threshold, the gain computer's law above it. A knee of 0 or less is
// a hard knee.
double glueGainDb(double overDb, double kneeDb, double slope, double prog, bool aboveKnee) noexcept;

// What the meters tick reports of the stage ("glue_gr_db", "glue_sc_db"): the deepest gain reduction
// (positive dB) and the largest detector level (dBFS, -100 for none) since the last tick, or the neutral
// readings while `on` (the stage's flag) is false. Takes both meters and puts back 1 and 0.
struct GlueMeterReadout {
    double gainReductionDb;
    double levelDb;
};
GlueMeterReadout takeGlueMeters(GlueState& state, bool on) noexcept;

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
