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

inline constexpr int kEqBandCount = 4;

// One equaliser band; the member defaults are those of band 0.
struct EqBand {
    int32_t type = 1;             // truncated, 0 .. 4: 0 peaking, 1 low shelf, 2 high shelf, 3 low-pass, 4 high-pass
    double freq = 80.0;           // 10 .. 0.49 x sampleRate, Hz
    double gain_db = 0.0;         // -24 .. 24
    double q = 0.707;             // 0.1 .. 18
    bool enabled = true;          // only through the band switch, not a band key

    bool operator==(const EqBand&) const = default;
};

// Static four-band equaliser ("eq"). The audio thread reads enabled directly (the stage has no mirror).
struct EqParams {
    std::array<EqBand, kEqBandCount> bands{{
        {1, 80.0, 0.0, 0.707, true},
        {0, 250.0, 0.0, 1.0, true},
        {0, 2500.0, 0.0, 1.0, true},
        {2, 10000.0, 0.0, 0.707, true},
    }};
    bool enabled = false;         // stage switch

    bool operator==(const EqParams&) const = default;
};

// The equaliser has no mirror: the chain reads the record's enabled flag once per block.
struct EqState {
    std::array<Biquad, kEqBandCount> bands;
    std::array<uint8_t, kEqBandCount> bandEnabledMirror{1, 1, 1, 1};
    StageRequest clearMemories;                          // the stage switched off while audio runs
    std::array<StageRequest, kEqBandCount> bandRestart;  // a band switched off while audio runs
};

// One band's coefficients from its record (pass-through while the band is off): the cookbook peaking,
// shelf, low-pass or high-pass section. Coefficients only: the band's memories stay.
void designEqBand(Biquad& section, const EqBand& band, double rate) noexcept;

// Chain code 17, while the record's switch (held for the block) is on.
void eqStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startEq(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceEqRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// Keys of one band, in record order.
std::span<const ParamKey<EqBand>> eqBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyEqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// The band switch: stores the flag in the record and its mirror and, while audio runs, redesigns the band;
// a band switched off while audio runs has its memories cleared, so that it starts from silence when it
// is switched on again.
void applyEqBandEnabled(const StageSetter& setter, int32_t band, bool on);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void eqSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
