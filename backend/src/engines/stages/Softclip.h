#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// tanh soft clipper between threshold and ceiling ("softclip").
struct SoftclipParams {
    double threshold_db = -2.0;   // -24 .. 0, dBFS
    double ceiling_db = -0.5;     // -24 .. 0, dBFS
    double knee = 1.0;            // 0.1 .. 10
    bool enabled = false;         // stage switch

    bool operator==(const SoftclipParams&) const = default;
};

// blockInPeak and blockOutPeak are the body's largest magnitudes in and out in this block; the chain
// merges them into the meters (unless dry run) and puts them back to 0.
struct SoftclipState {
    uint8_t enabledMirror = 0;
    double thresholdFactor = 0.85;
    double ceilingFactor = 0.99;
    double knee = 1.0;
    float softclipInPeak = 0.0f;    // meters
    float softclipOutPeak = 0.0f;
    float blockInPeak = 0.0f;
    float blockOutPeak = 0.0f;
};

// Threshold and ceiling factors and knee from the record. A ceiling at or below the threshold would
// leave the curve no room to bend into, so it is put 5 % above the threshold instead. Written whole:
// the audio thread may be reading them.
void designSoftclip(SoftclipState& softclip, const SoftclipParams& params) noexcept;
// The curve for one sample magnitude a >= t: t + r x tanh((a - t) / r x knee), r = c - t, or c when
// r is too small to divide by. Continuous at t with slope `knee`, approaching c from below.
double softclipCurve(double a, double t, double c, double knee) noexcept;

// The soft clipper's curve over one block of the output, while its mirror is on.
void softclipBlock(SoftclipState& softclip, const StageBlock& block) noexcept;
// What the meters tick reports of the stage: the largest magnitudes in and out since the last tick, in
// dBFS (-100 for none), and the reduction between them (0 when none). Takes both meters and puts back 0;
// `on` is the stage's flag for this tick (running, not bypassed, enabled), and off reports neutral values.
struct SoftclipMeterReadout {
    double peakInDb;
    double peakOutDb;
    double reductionDb;
};
SoftclipMeterReadout takeSoftclipMeters(SoftclipState& softclip, bool on) noexcept;

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startSoftclip(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceSoftclipRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<SoftclipParams>> softclipParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applySoftclipParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void softclipSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
