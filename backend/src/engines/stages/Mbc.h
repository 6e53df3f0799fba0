#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/dsp/CompressorGain.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

inline constexpr int kMbcMaxBands = 9;
inline constexpr int kMbcSplitCount = 8;

// One compressor band; the member defaults are those of band 0.
struct MbcBand {
    double threshold_db = -19.4;  // -90 .. 0, dBFS
    double ratio = 2.5;           // 1 .. 50
    double attack_ms = 5.0;       // 0.05 .. 200
    double release_ms = 80.0;     // 1 .. 5000
    double makeup_db = 0.0;       // -24 .. 24
    bool enabled = true;          // on when >= 0.5; off: the band passes unchanged
    int32_t detector_mode = 0;    // truncated, 0 .. 2: 0 peak, 1 RMS, 2 auto

    bool operator==(const MbcBand&) const = default;
};

// Three- to nine-band compressor ("mbc").
struct MbcParams {
    int32_t band_count = 9;       // no setter key; used as clamp(band_count, 3, 9)
    // keys "split0" .. "split7": 20 .. 0.45 x sampleRate, Hz, ascending, neighbours 5 % apart
    std::array<double, kMbcSplitCount> splits{120.0, 400.0, 1500.0, 4000.0, 7000.0, 9500.0, 11500.0, 13500.0};
    std::array<MbcBand, kMbcMaxBands> bands{{
        {-19.4, 2.5, 5.0, 80.0, 0.0, true, 0},
        {-24.1, 2.5, 5.0, 80.0, 0.0, true, 0},
        {-24.7, 2.5, 5.0, 60.0, 0.0, true, 0},
        {-25.8, 2.5, 3.0, 50.0, 0.0, true, 0},
        {-26.1, 2.5, 3.0, 40.0, 0.0, true, 0},
        {-26.2, 2.5, 2.0, 30.0, 0.0, true, 0},
        {-26.6, 2.5, 2.0, 30.0, 0.0, true, 0},
        {-28.7, 2.5, 1.0, 20.0, 0.0, true, 0},
        {-26.9, 2.5, 1.0, 20.0, 0.0, true, 0},
    }};
    double density = 0.0;         // 0 .. 1
    double prog = 0.0;            // 0 .. 1
    bool enabled = false;         // stage switch

    bool operator==(const MbcParams&) const = default;
};

// Legend: peakEnvelope and meanSquare are [band][channel]; attack .. makeup are per band, threshold and
// makeup linear, slope (r - 1) / r; the *Auto coefficients are the faster times the auto detector moves
// toward on crest-heavy material. rmsCoefficient (a 30 ms mean-square time) also serves the mid/side
// and glue compressors, which is why the multiband start sets it even while this stage is off.
struct MbcState {
    std::array<Biquad, kMbcSplitCount> splits;
    uint8_t enabledMirror = 0;
    int32_t bandCount = 0;
    std::array<uint8_t, kMbcMaxBands> bandEnabledMirror{};
    std::array<int32_t, kMbcMaxBands> detectorMode{};
    float peakEnvelope[kMbcMaxBands][8] = {};
    float meanSquare[kMbcMaxBands][8] = {};
    std::array<double, kMbcMaxBands> attack{};
    std::array<double, kMbcMaxBands> release{};
    std::array<double, kMbcMaxBands> attackAuto{};
    std::array<double, kMbcMaxBands> releaseAuto{};
    std::array<double, kMbcMaxBands> threshold{};
    std::array<double, kMbcMaxBands> slope{};
    std::array<double, kMbcMaxBands> makeup{};
    std::array<CompressorLaw, kMbcMaxBands> law{};   // the gain computer of each band's slope and prog
    double prog = 0.0;
    double rmsCoefficient = 0.0;
    std::array<float, kMbcMaxBands> mbcGain{1, 1, 1, 1, 1, 1, 1, 1, 1};   // meter: smallest gain per band
    std::array<float, kMbcMaxBands> mbcLevel{};                          // meter: largest level per band
    int32_t soloBand = -1;
    StageRequest clearMemories;   // switched off while audio runs: split memories and peak envelopes
    std::array<StageRequest, kMbcMaxBands> bandDetectorReset;   // a band's envelopes and mean squares
};

// clamp(band_count, 3, 9): the number of bands a record runs with.
int32_t mbcBandCount(int32_t bandCount) noexcept;
// The crossover: splits 0 .. n-2 as one-pole low-passes, the rest pass-through. Coefficients only.
void designMbcCrossover(MbcState& state, const MbcParams& params, double rate) noexcept;
// One band's detector times, threshold, slope, makeup and gain law, with the stage's density and prog
// applied.
void designMbcBand(MbcState& state, const MbcParams& params, int32_t band, double rate) noexcept;

// What the meters tick reports of the stage ("mbc_gr_db", "mbc_sc_db"): per band the deepest gain
// reduction (positive dB) and the largest detector level (dBFS, -100 for none) since the last tick, or
// the neutral readings while `on` (the stage's flag) is false. Takes the meters and puts back 1 and 0.
struct MbcMeterReadout {
    std::array<double, kMbcMaxBands> gainReductionDb;
    std::array<double, kMbcMaxBands> levelDb;
};
MbcMeterReadout takeMbcMeters(MbcState& state, bool on) noexcept;

// Chain code 14, while the mirror is on. With AVX2 the detectors and the fixed-ratio gains run several
// bands per vector, and with AVX-512 too the fixed-ratio gains eight frames per vector, bit for bit as the
// SSE2 steps; `path` Avx2 stops short of AVX-512 and Sse2 takes the SSE2 steps everywhere (for tests).
enum class MbcPath { Fastest, Avx2, Sse2 };
void mbcStage(DspState& state, const EngineConfig& config, const StageBlock& block,
              MbcPath path = MbcPath::Fastest) noexcept;
bool mbcAvx2Supported() noexcept;
bool mbcAvx512Supported() noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startMbc(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceMbcRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<MbcParams>> mbcParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
// True exactly when a split key ("split0" .. "split7") pushed neighbouring splits.
bool applyMbcParam(const StageSetter& setter, std::string_view key, double value);
// Keys of one band, in record order.
std::span<const ParamKey<MbcBand>> mbcBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyMbcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void mbcSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
