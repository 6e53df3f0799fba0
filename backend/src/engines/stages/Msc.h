#pragma once

#include "engines/CompressorParams.h"
#include "engines/SetterPattern.h"
#include "engines/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Mid/side compressor ("msc"): one complete compressor for each half; mid is index 0, side index 1.
struct MscParams {
    CompressorParams mid = kMidCompressorDefaults;
    CompressorParams side = kSideCompressorDefaults;
    bool enabled = false;         // stage switch

    bool operator==(const MscParams&) const = default;
};

// Detector and gain computer values of one half (mid or side).
struct MscHalf {
    float peakEnvelope = 0.0f;
    float meanSquare = 0.0f;
    double attack = 0.0;
    double release = 0.0;
    double attackAuto = 0.0;
    double releaseAuto = 0.0;
    double threshold = 0.0;
    double slope = 0.0;
    double makeup = 0.0;
    double prog = 0.0;
    int32_t detectorMode = 0;
};

struct MscState {
    uint8_t enabledMirror = 0;
    uint8_t midOnMirror = 0;
    uint8_t sideOnMirror = 0;
    MscHalf mid;
    MscHalf side;
    float mscMidGain = 1.0f;      // meters: smallest gains
    float mscSideGain = 1.0f;
    float mscMidLevel = 0.0f;     // meters: largest detector levels
    float mscSideLevel = 0.0f;
    StageRequest clearMemories;   // switched off while audio runs
};

// Chain code 15, while the mirror is on.
void mscStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startMsc(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceMscRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// Keys of one compressor half, in record order.
std::span<const ParamKey<CompressorParams>> mscSideKeys() noexcept;
// The setter of one compressor half, 0 mid or 1 side; the caller has checked the index and holds the
// parameter lock.
void applyMscSideParam(const StageSetter& setter, int32_t side, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void mscSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
