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

inline constexpr int kDyneqBandCount = 4;

// One band; the member defaults are those of band 0.
struct DyneqBand {
    double freq = 120.0;          // 20 .. 0.45 x sampleRate, Hz
    double q = 1.0;               // 0.1 .. 18
    double threshold_db = -15.0;  // -80 .. 0, dBFS
    double ratio = 3.0;           // 1 .. 50
    double attack_ms = 5.0;       // 0.05 .. 200
    double release_ms = 80.0;     // 1 .. 5000
    double range_db = -9.0;       // -40 .. 0
    bool enabled = true;          // on when >= 0.5

    bool operator==(const DyneqBand&) const = default;
};

// Four parallel dynamic bands ("dyneq"); it has band keys only, no stage-level keys.
struct DyneqParams {
    std::array<DyneqBand, kDyneqBandCount> bands{{
        {120.0, 1.0, -15.0, 3.0, 5.0, 80.0, -9.0, true},
        {400.0, 1.0, -15.0, 3.0, 5.0, 80.0, -9.0, true},
        {2000.0, 1.0, -15.0, 3.0, 3.0, 60.0, -9.0, true},
        {6000.0, 1.0, -15.0, 3.0, 1.0, 40.0, -9.0, true},
    }};
    bool enabled = false;         // stage switch

    bool operator==(const DyneqParams&) const = default;
};

// blockGainMin per band as for the expander; the chain merges it while the stage is on.
struct DyneqState {
    std::array<Biquad, kDyneqBandCount> bands;
    std::array<uint8_t, kDyneqBandCount> bandEnabledMirror{};
    uint8_t enabledMirror = 0;
    float envelope[kDyneqBandCount][8] = {};
    std::array<double, kDyneqBandCount> attack{};
    std::array<double, kDyneqBandCount> release{};
    std::array<double, kDyneqBandCount> threshold{1, 1, 1, 1};
    std::array<double, kDyneqBandCount> floor{1, 1, 1, 1};
    std::array<double, kDyneqBandCount> slope{};
    std::array<float, kDyneqBandCount> dyneqGain{1, 1, 1, 1};    // meter: smallest gain per band
    std::array<float, kDyneqBandCount> dyneqLevel{};            // meter: largest envelope per band
    std::array<float, kDyneqBandCount> blockGainMin{1, 1, 1, 1};
    StageRequest clearMemories;   // switched off while audio runs
    std::array<StageRequest, kDyneqBandCount> bandEnvelopeReset;   // a band switched while audio runs
};

// One band's coefficients from its record: the band-pass at its centre and q, detector times, threshold,
// floor and slope. Coefficients only: the band's memories and envelopes stay.
void designDyneqBand(DyneqState& state, const DyneqBand& band, int32_t index, double rate) noexcept;

// Chain code 9, while the mirror (held for the block) is on. Fastest runs pairs of channels in AVX2
// vectors where the processor has them; Sse2 always takes the SSE2 path. Both give the same samples,
// memories and meters bit for bit.
enum class DyneqPath { Fastest, Sse2 };
void dyneqStage(DspState& state, const EngineConfig& config, const StageBlock& block,
                DyneqPath path = DyneqPath::Fastest) noexcept;
bool dyneqAvx2Supported() noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDyneq(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDyneqRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// Keys of one band, in record order.
std::span<const ParamKey<DyneqBand>> dyneqBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyDyneqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void dyneqSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
