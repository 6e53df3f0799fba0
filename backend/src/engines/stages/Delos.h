#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// High-frequency restoration above the bandwidth edge ("delos").
struct DelosParams {
    double freq = 16000.0;        // 10000 .. 16000, Hz (fixed edge while auto is off)
    bool auto_ = true;            // key "auto" (a C++ keyword): on when >= 0.5, edge from the analyser
    double amount_db = -12.0;     // -60 .. 0
    bool enabled = false;         // stage switch

    bool operator==(const DelosParams&) const = default;
};

// Legend: the band-pass takes the source band below the edge, the one-pole low-pass at a quarter of the
// rate smooths it, and the high-pass at the edge keeps what rectifying it created above the edge. The
// source and generated energies are smoothed powers of the low-passed band and of the high-passed
// harmonics, one pair for all channels; their ratio sets the gain of the harmonics. The two sums gather
// the added and the source energy of every block for the meters tick, which takes them.
struct DelosState {
    Biquad bandpass;
    Biquad lowpass;
    Biquad highpass;
    uint8_t enabledMirror = 0;
    uint8_t autoMirror = 1;
    double amountFactor = 0.0;
    double edgeInUseHz = 16000.0;
    double sourceEnergy = 0.0;       // smoothed powers
    double generatedEnergy = 0.0;
    uint8_t active = 0;              // worked in the last block
    double addedEnergySum = 0.0;     // meters, accumulated per block
    double sourceEnergySum = 0.0;
    StageRequest clearMemories;      // switched off while audio runs
};

// The three filters for an edge: the edge held within 9500 .. max(9500, min(16900, 0.45 x rate)); the
// band-pass (Q 2) at 0.56 x edge held within 1000 .. 0.225 x rate; the one-pole low-pass at 0.25 x rate;
// the high-pass (Q 0.707) at the edge. Writes coefficients only, each whole.
void designDelos(Biquad& bandpass, Biquad& lowpass, Biquad& highpass, double edgeHz, double rate) noexcept;

// The body once the block's edge is known: the filters follow an edge that moved more than 6 % from the
// edge in use (memories kept), then every processed sample gets its harmonics added. A non-finite sample
// passes and stays out of the energy sums; memories it made non-finite start again from rest after the
// block.
void delosBlock(DelosState& state, double edgeHz, double rate, const StageBlock& block) noexcept;

// Chain code 1, while the mirror is on: nothing unless the amount is above 0 and there is an edge (with
// auto on, the analyser's edge within 9500 .. 16900 Hz; else the stored freq).
void delosStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDelos(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDelosRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DelosParams>> delosParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDelosParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void delosSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
