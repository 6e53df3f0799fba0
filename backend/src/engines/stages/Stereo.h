#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Stereo width with dynamic widening and correlation guard ("stereo").
struct StereoParams {
    double width = 1.0;           // 0 .. 2 (side gain)
    double max_width = 1.5;       // 1 .. 2
    double min_corr = 0.35;       // 0 .. 0.8
    bool dynamic = true;          // on when != 0 (NaN: off)
    bool enabled = false;         // stage switch

    bool operator==(const StereoParams&) const = default;
};

struct StereoState {
    uint8_t enabledMirror = 0;
    double width = 1.0;
    double maxWidth = 1.5;
    double minCorr = 0.35;
    uint8_t dynamic = 0;
    double smoothedWidth = 1.0;
    double effectiveWidth = 1.0;   // readout: mean width applied in the last block
    StageRequest widthReset;       // switched off while audio runs
};

// Puts the width the smoothing starts from back to 1 (engine start).
void setUnityGain(StereoState& s) noexcept;
// Applies the width (static, or steered by the block's correlation in dynamic mode) to channels 0 and 1 of
// one interleaved block, ramped per frame from the width the last block ended with; returns the mean width
// applied. No buffer, no frames or fewer than two channels change nothing and return the static width.
double stereoWidth(StereoState& s, float* samples, uint32_t frames, uint32_t channels, double sampleRate) noexcept;

// Chain code 10, on every block: sets effectiveWidth (1.0 while the mirror is off); the chain
// runs the bass-mono body right after it.
void stereoStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startStereo(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceStereoRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<StereoParams>> stereoParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyStereoParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void stereoSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
