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

inline constexpr int kAutoeqBandCount = 9;
inline constexpr int kAutoeqSplitCount = 8;

// One corrected band; the member defaults are those of band 0.
struct AutoeqBand {
    double target_rel_db = -8.0;  // -60 .. 12, dB relative to the total (a learn may store beyond)
    bool enabled = true;          // on when != 0 (NaN: off)

    bool operator==(const AutoeqBand&) const = default;
};

// Automatic equalisation toward a target balance ("autoeq"). The audio thread's step reads this record.
struct AutoeqParams {
    // keys "split0" .. "split7": 20 .. 0.45 x sampleRate, Hz, neighbours 5 % apart
    std::array<double, kAutoeqSplitCount> splits{80.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0};
    std::array<AutoeqBand, kAutoeqBandCount> bands{{
        {-8.0, true},
        {-6.0, true},
        {-6.0, true},
        {-8.5, true},
        {-11.5, true},
        {-16.0, true},
        {-20.5, true},
        {-27.0, true},
        {-33.5, true},
    }};
    double range_db = 6.0;        // 0 .. 18
    double speed_db_per_s = 0.2;  // 0.01 .. 5
    double strength = 1.0;        // 0 .. 1
    double gate_dbfs = -50.0;     // -80 .. -20
    bool enabled = false;         // stage switch

    bool operator==(const AutoeqParams&) const = default;
};

// bandEnergy and sampleCount accumulate between the block handler's steps, in dry runs too.
struct AutoeqState {
    std::array<double, kAutoeqBandCount> gainDb{};
    std::array<double, kAutoeqBandCount> measuredRelDb{};
    double makeupDb = 0.0;
    uint8_t gated = 0;
    uint8_t measured = 0;
    uint8_t enabledMirror = 0;
    std::array<double, kAutoeqBandCount> bandGain{1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::array<Biquad, kAutoeqSplitCount> splits;
    std::array<double, kAutoeqBandCount> bandEnergy{};
    double sampleCount = 0.0;
    int32_t soloBand = -1;
    StageRequest resetRequest;    // switched off while audio runs
};

// Chain code 8, while the mirror is on.
void autoeqStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start, after the other stages: crossovers, mirror, measurement reset, unity band gains.
void initialiseAutoeq(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceAutoeqRequests(DspState& state, const EngineConfig& config) noexcept;

// The eight crossovers, coefficients only (memories are kept): at start each split limited to 20 Hz ..
// 0.45 x rate, after a split key as stored; the designer keeps them within 10 Hz .. 0.49 x rate.
void designAutoeqCrossover(AutoeqState& s, const AutoeqParams& p, double rate, bool atStart) noexcept;

// --- Controller step ---------------------------------------------------------------------------------
// From the nine band levels (mean energies since the last step) and the step time: measures the balance,
// moves each enabled band's correction toward its target (centred by the power-weighted mean error, at
// most speed x dt per step, within the range) and sets the makeup that keeps the total power. A total at
// or below the gate, a step time outside 0 .. 5 s or a total that is not finite only sets `gated`.
void autoeqUpdate(AutoeqState& s, const std::array<double, kAutoeqBandCount>& ms, double dtS,
                  const AutoeqParams& p) noexcept;
// A band's correction without the makeup (0 outside 0..8), and with it.
double autoeqBandGainDb(const AutoeqState& s, int band) noexcept;
double autoeqBandTotalGainDb(const AutoeqState& s, int band) noexcept;
// Corrections, measurement and makeup to 0, gated, nothing measured.
void autoeqReset(AutoeqState& s) noexcept;

struct BlockHandlerHooks;
// Installs autoeqUpdate as the block handler's automatic EQ step.
void installAutoeqHooks(BlockHandlerHooks& hooks);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<AutoeqParams>> autoeqParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
// True exactly when a split key ("split0" .. "split7") pushed neighbouring splits.
bool applyAutoeqParam(const StageSetter& setter, std::string_view key, double value);
// Keys of one band, in record order.
std::span<const ParamKey<AutoeqBand>> autoeqBandKeys() noexcept;
// The band setter; the caller has checked the index and holds the parameter lock.
void applyAutoeqBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void autoeqSwitched(const StageSetter& setter, bool on);

// --- Learn -------------------------------------------------------------------------------------------
// The balance measured so far becomes the target curve: each band's target is its measured level minus
// the correction the stage applied to it, so the programme as it arrives counts as right. Bands whose
// measurement is not finite keep their target; the result is not clamped to the setter's range. False,
// with nothing changed, when nothing has been measured since the last reset. The caller holds the
// parameter lock.
bool learnAutoeqTargets(const StageSetter& setter);

} // namespace vantorel
