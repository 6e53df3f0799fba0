#pragma once

#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/CompressorParams.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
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

// Detector and gain computer values of one half (mid or side). Legend: threshold and makeup linear,
// slope (r - 1) / r; the *Auto coefficients are the faster times the auto detector moves toward on
// crest-heavy material. The mean square runs with the multiband stage's rmsCoefficient (30 ms).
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
    CompressorLaw law;   // the gain computer for slope and prog, designed with them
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
    StageRequest clearMemories;   // switched off while audio runs: both peak envelopes
    StageRequest clearPeak[2];         // a half switched: its peak envelope
    StageRequest clearDetector[2];     // a half's detector mode changed: its peak envelope and mean square
};

// One half's detector times, threshold, slope, makeup and gain law (with the record's prog); not its prog
// or detector mode.
void designMscSide(MscHalf& half, const CompressorParams& params, double rate) noexcept;

// What the meters tick reports of the stage ("msc_gr_m_db", "msc_gr_s_db", "msc_sc_m_db",
// "msc_sc_s_db"): the deepest gain reduction (positive dB) and the largest detector level (dBFS, -100 for
// none) of each half since the last tick, or the neutral readings while `on` (the stage's flag) is
// false. Takes the meters and puts back 1 and 0.
struct MscMeterReadout {
    double midGainReductionDb;
    double sideGainReductionDb;
    double midLevelDb;
    double sideLevelDb;
};
MscMeterReadout takeMscMeters(MscState& state, bool on) noexcept;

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
