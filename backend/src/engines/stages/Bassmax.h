#pragma once

#include "engines/dsp/Biquad.h"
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

// What `configure` takes: the switch and the six values of the record.
struct BassmaxSettings {
    bool enabled = false;
    double pultec_freq = 60.0;
    double pultec_boost_db = 3.5;
    double pultec_atten_db = 2.0;
    double opto_drive_db = 3.5;
    int32_t opto_speed = 1;
    double warmth_db = -12.0;
};

// The record's switch and values, each read whole.
BassmaxSettings copyBassmaxParams(const BassmaxParams& params) noexcept;

// The bass maximiser's processing object: a low shelf and a bell cut above it, an optical-style
// compressor on the band below 180 Hz, and even harmonics added to that band.
//
// Legend: the detector is a first-order 180 Hz low-pass that splits each sample into its low band and the
// rest; envelope follows the driven low-band peak (attack, and a release that speeds up from slow to fast
// as the envelope rises from 0.08 to 0.24); gain is the smoothed compressor gain; warmth squares the
// compressed low band, high-passes the square at 10 Hz (highSquare, from previousSquare) and adds it
// scaled by warmthAmount. Coefficients and switches may be rewritten by a control thread while audio runs
// (each whole); the memories belong to the audio thread.
class BassmaxState {
public:
    // Control thread or audio thread: designs the filters and derives the coefficients; memories,
    // envelope and gain stay as they are.
    void configure(const BassmaxSettings& settings, double rate) noexcept;
    // Zeroes the filter memories, the envelope and the warmth memories; gain 1; readouts 0 and -100.
    void reset() noexcept;
    // Audio thread: the first min(channels, 8) channels, in place. A state that went non-finite (a NaN
    // or infinite input) or far beyond full scale is reset at the end of the block.
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;

    double gainReductionDb() const noexcept { return grDb_; }
    double warmthLevelDb() const noexcept { return warmthDb_; }

    // Read-only views for tests and benchmarks.
    bool eqActive() const noexcept { return relaxedLoad(eqActive_) != 0; }
    bool compressorActive() const noexcept { return relaxedLoad(compressorActive_) != 0; }
    bool warmthActive() const noexcept { return relaxedLoad(warmthActive_) != 0; }
    const Biquad& shelf() const noexcept { return shelf_; }
    const Biquad& bell() const noexcept { return bell_; }
    const Biquad& detector() const noexcept { return detector_; }
    double driveFactor() const noexcept { return relaxedLoad(drive_); }
    double attackCoefficient() const noexcept { return relaxedLoad(attack_); }
    double fastReleaseCoefficient() const noexcept { return relaxedLoad(fastRelease_); }
    double slowReleaseCoefficient() const noexcept { return relaxedLoad(slowRelease_); }
    double warmthAmount() const noexcept { return relaxedLoad(warmthAmount_); }
    double envelope() const noexcept { return envelope_; }
    double gain() const noexcept { return gain_; }

private:
    struct DynamicsResult {
        double smallestGain;
        double warmthEnergy;
    };
    void equalise(float* samples, uint32_t frames, uint32_t channels, uint32_t n) noexcept;
    template <uint32_t Kept>
    void dynamics(float* samples, uint32_t frames, uint32_t channels, uint32_t count, bool compressor, bool warmth,
                  DynamicsResult& result) noexcept;
    bool memoriesRanAway(uint32_t n) const noexcept;

    double rate_ = 48000.0;
    uint8_t enabled_ = 0;
    uint8_t eqActive_ = 0;
    Biquad shelf_;
    Biquad bell_;
    Biquad detector_;
    uint8_t compressorActive_ = 0;
    double driveDb_ = 0.0;
    double drive_ = 1.0;
    double attack_ = 0.0;
    double fastRelease_ = 0.0;
    double slowRelease_ = 0.0;
    double envelope_ = 0.0;
    double gain_ = 1.0;
    uint8_t warmthActive_ = 0;
    double warmthSettingDb_ = -60.0;
    double warmthAmount_ = 0.0;
    double warmthCoefficient_ = 0.0;
    double previousSquare_[Biquad::kMaxChannels] = {};
    double highSquare_[Biquad::kMaxChannels] = {};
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
