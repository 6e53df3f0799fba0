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

inline constexpr int kDehissBandCount = 8;

// One band of the de-hisser's crossover; the member defaults are those of band 0. q is kept and
// reported only: the bands are a subtractive crossover, not band-passes.
struct DehissBand {
    double freq = 125.0;       // 20 .. 0.45 x sampleRate, Hz; neighbours kept a factor 1.05 apart
    double q = 1.4;            // 0.1 .. 10 (no effect on processing)
    bool enabled = true;       // on when >= 0.5

    bool operator==(const DehissBand&) const = default;
};

// Eight-band downward expander against the tracked noise floor ("dehiss").
struct DehissParams {
    std::array<DehissBand, kDehissBandCount> bands{{
        {125.0, 1.4, true},
        {250.0, 1.4, true},
        {500.0, 1.4, true},
        {1000.0, 1.4, true},
        {2000.0, 1.4, true},
        {4000.0, 1.4, true},
        {8000.0, 1.4, true},
        {16000.0, 1.4, true},
    }};
    double threshold_offset_db = 6.0;  // 0 .. 24, dB above the noise floor
    double ratio = 3.0;                // 1 .. 20
    double attack_ms = 5.0;            // 0.05 .. 200
    double release_ms = 80.0;          // 1 .. 5000
    double floor_track_ms = 2000.0;    // 100 .. 30000
    double range_db = -9.0;            // -40 .. 0
    bool enabled = false;              // stage switch

    bool operator==(const DehissParams&) const = default;
};

// Eight-band downward expander against the tracked noise floor. Legend: envelope and noiseFloor are
// [band][channel]; blockGainMin is the body's smallest gain of each band in this block, which the chain
// merges into dehissGain (unless dry run) and then puts back to 1.
struct DehissState {
    std::array<Biquad, kDehissBandCount - 1> splits;
    uint8_t enabledMirror = 0;
    std::array<uint8_t, kDehissBandCount> bandEnabledMirror{1, 1, 1, 1, 1, 1, 1, 1};
    float envelope[kDehissBandCount][8] = {};
    float noiseFloor[kDehissBandCount][8] = {};
    double attack = 0.0;
    double release = 0.0;
    double floorTrack = 0.0;
    double thresholdFactor = 1.0;
    double rangeFactor = 1.0;
    double exponent = 0.0;
    std::array<float, kDehissBandCount> dehissGain{1, 1, 1, 1, 1, 1, 1, 1};    // meter
    int32_t soloBand = -1;
    std::array<float, kDehissBandCount> blockGainMin{1, 1, 1, 1, 1, 1, 1, 1};
    StageRequest clearMemories;   // switched off while audio runs
    std::array<StageRequest, kDehissBandCount> bandRestart;   // a band switched while audio runs
};

// The six expander coefficients from the record: attack, release and floor-track times per sample, the
// threshold and range factors, and the exponent (ratio - 1, the ratio kept above 1.0001).
void designDehiss(DehissState& dehiss, const DehissParams& params, double sampleRate) noexcept;
// The seven crossover splits: split i a one-pole low-pass at sqrt(band i x band i + 1). Memories stay.
void designDehissCrossover(std::array<Biquad, kDehissBandCount - 1>& splits, const DehissParams& params,
                           double sampleRate) noexcept;

// The de-hisser's band processing of one block of the head buffer, while its mirror is on. The block's
// smallest gain of each band is left in blockGainMin for the chain to merge. When its splits, envelopes or
// floors turned non-finite in this block (dry runs included), all of them start again from their start
// values and the result is true; the block itself may then hold non-finite samples.
//
// Where the processor has AVX2 the bands run in wider vectors, and where it has AVX-512 the gains of all
// bands in one (the same steps, the same samples bit for bit); `path` lets tests hold the body to the
// AVX2 or the SSE2 path.
enum class DehissPath { Fastest, Avx2, Sse2 };
bool dehissBlock(DehissState& dehiss, const StageBlock& block, DehissPath path = DehissPath::Fastest) noexcept;
bool dehissAvx2Supported() noexcept;
bool dehissAvx512Supported() noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startDehiss(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceDehissRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<DehissParams>> dehissParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyDehissParam(const StageSetter& setter, std::string_view key, double value);
// Keys of one band, in record order.
std::span<const ParamKey<DehissBand>> dehissBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyDehissBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void dehissSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
