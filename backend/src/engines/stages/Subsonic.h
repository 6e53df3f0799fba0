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

// Subsonic high-pass with an optional band-limiting low-pass ("subsonic").
struct SubsonicParams {
    double freq = 30.0;        // 5 .. 0.45 x sampleRate, Hz (high-pass corner)
    double q = 0.707;          // 0.1 .. 5
    double lp_freq = 18000.0;  // 8000 .. 20000, Hz
    bool lp_enabled = false;   // on when >= 0.5
    bool enabled = false;      // stage switch

    bool operator==(const SubsonicParams&) const = default;
};

// The subsonic high-pass and the two band-limiting low-pass sections. The chain's head runs all three on
// every block; a stage or low-pass that is off holds identity coefficients.
struct SubsonicState {
    Biquad highpass;
    std::array<Biquad, 2> lowpass;
    uint8_t enabledMirror = 0;
    StageRequest clearMemories;   // switched off while audio runs: all three sections
    StageRequest clearLowpass;    // the low-pass switched while audio runs: its two sections
};

// Designs the two band-limiting low-pass sections (a fourth-order Butterworth pair at lp_freq, at most
// 0.45 x rate and 20 kHz), or makes both identity unless the stage and its low-pass are both on. Never
// touches the memories.
void designBandpassLp(std::array<Biquad, 2>& lowpass, const SubsonicParams& params, double sampleRate) noexcept;

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startSubsonic(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceSubsonicRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<SubsonicParams>> subsonicParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applySubsonicParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void subsonicSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
