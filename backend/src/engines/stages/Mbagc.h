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

inline constexpr int kMbagcBandCount = 9;
inline constexpr int kMbagcSplitCount = 8;

// One steered band; the member defaults are those of band 0.
struct MbagcBand {
    double target_dbfs = -22.4;   // -60 .. 0, dBFS mean square
    bool enabled = true;          // on when >= 0.5

    bool operator==(const MbagcBand&) const = default;
};

// Nine-band automatic gain control ("mbagc"). The audio thread's level loop reads this record.
struct MbagcParams {
    // keys "split0" .. "split7": 20 .. 0.45 x sampleRate, Hz, neighbours 5 % apart
    std::array<double, kMbagcSplitCount> splits{80.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0};
    std::array<MbagcBand, kMbagcBandCount> bands{{
        {-22.4, true},
        {-27.1, true},
        {-27.7, true},
        {-28.8, true},
        {-29.1, true},
        {-29.2, true},
        {-29.6, true},
        {-31.7, true},
        {-29.9, true},
    }};
    double range_db = 12.0;       // 0 .. 36
    double track_db_per_s = 0.4;  // 0 .. 10
    bool enabled = false;         // stage switch

    bool operator==(const MbagcParams&) const = default;
};

// The body splits, applies bandGain and sums each band's energy of the block into bandEnergy, which the
// chain zeroes before the middle; the chain's level loop steers bandGainDb and bandGain from it.
struct MbagcState {
    std::array<Biquad, kMbagcSplitCount> splits;
    uint8_t enabledMirror = 0;
    std::array<double, kMbagcBandCount> bandGain{1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::array<double, kMbagcBandCount> bandGainDb{};   // meter and snapshot "trim_db"
    double stepLimitDb = 0.0;
    int32_t soloBand = -1;
    std::array<double, kMbagcBandCount> bandEnergy{};
    StageRequest resetRequest;    // switched off while audio runs
    std::array<StageRequest, kMbagcBandCount> bandOffRequest;   // a band switched off while audio runs
};

// The eight crossovers at the record's splits (each limited to 20 Hz .. 0.45 x rate) and the per-block
// step limit, track_db_per_s x bufferFrames / rate. Coefficients only: the split memories are kept.
void designMbagc(MbagcState& s, const MbagcParams& p, double rate, uint32_t bufferFrames) noexcept;

// Chain code 7, while the mirror (held for the block) is on.
void mbagcStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startMbagc(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceMbagcRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<MbagcParams>> mbagcParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
// True exactly when a split key ("split0" .. "split7") pushed neighbouring splits.
bool applyMbagcParam(const StageSetter& setter, std::string_view key, double value);
// Keys of one band, in record order.
std::span<const ParamKey<MbagcBand>> mbagcBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyMbagcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void mbagcSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
