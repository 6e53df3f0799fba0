#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Bass-band saturation with added harmonics ("bassdrive").
struct BassdriveParams {
    double freq = 90.0;           // 30 .. 200, Hz (split)
    double drive = 2.0;           // 0 .. 8; up to 1e-6 = no saturation
    double harm_db = -14.0;       // -60 .. 0; -59.9 and below = off
    double bass_db = 0.0;         // -12 .. 12
    int32_t mode = 2;             // truncated, 0 .. 2: 0 even, 1 odd, 2 both
    bool enabled = false;         // stage switch

    bool operator==(const BassdriveParams&) const = default;
};

struct BassdriveState {
    Biquad lowpass;
    Biquad harmonicsHighpass;
    uint8_t enabledMirror = 0;
    double drive = 2.0;
    double harmonicsFactor = 0.0;
    double bassFactor = 1.0;
    int32_t mode = 2;
    double harmonicsEnergySum = 0.0;   // meters, accumulated per block
    double bassEnergySum = 0.0;
    float bassPeak = 0.0f;             // meters, atomic maxima
    float drivenBassPeak = 0.0f;
    StageRequest clearMemories;        // switched off while audio runs
};

// Both sections at the split (fc held within 30 .. min(200, 0.45 x rate), then 10 .. 0.49 x rate: a
// one-pole low-pass and a high-pass with Q 0.707) and the drive, harmonics and bass factors and the mode.
// Memories are kept.
void designBassdrive(BassdriveState& s, const BassdriveParams& params, double sampleRate) noexcept;

// Chain code 13, while the mirror is on.
void bassdriveStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startBassdrive(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceBassdriveRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<BassdriveParams>> bassdriveParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyBassdriveParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void bassdriveSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
