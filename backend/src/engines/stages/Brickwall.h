#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel {

// Look-ahead peak limiter with optional 4x true-peak detection ("brickwall").
struct BrickwallParams {
    double ceiling_db = -1.0;     // -24 .. 0, dBTP
    double release_ms = 80.0;     // 1 .. 5000
    double attack_ms = 0.5;       // 0.05 .. 50
    double lookahead_ms = 1.5;    // 0.1 .. 20
    bool oversample = true;       // on when >= 0.5
    bool enabled = false;         // stage switch

    bool operator==(const BrickwallParams&) const = default;
};

// Look-ahead limiter state. The rings hold ringLength samples per configured channel; they are sized
// with the other buffers at engine start, before the stage's initialisation, and never while audio
// runs. blockGainMin and blockPeak are the body's smallest gain and largest detected peak in this block;
// the chain merges them into the meters (unless dry run) and puts them back to 1 and 0.
struct BrickwallState {
    static constexpr int32_t kRingLength = 4096;

    uint8_t enabledMirror = 0;
    uint8_t oversampleMirror = 1;
    int32_t ringLength = 0;       // 0 until the rings exist: the stage then does nothing
    int32_t lookaheadSamples = 0;
    int32_t writeIndex = 0;
    double gain = 1.0;
    double ceilingFactor = 1.0;
    double attack = 0.0;
    double release = 0.0;
    std::array<std::vector<float>, 8> sampleRings;
    std::array<std::vector<float>, 8> peakRings;
    float brickwallGain = 1.0f;   // meters
    float brickwallPeak = 0.0f;
    float blockGainMin = 1.0f;
    float blockPeak = 0.0f;
    StageRequest clearMemories;   // switched off while audio runs

    // Search aids for the look-ahead window, kept in step with the peak rings by the body: the largest
    // peak over the channels at each ring position, and the largest of each run of kSegment positions as
    // of the last time that run's final position was written (the window reads a run whole only once all
    // of it lies behind the newest position, so by then it has been completed since it last changed).
    // Both follow from the peak rings alone, so they stay right whatever the body is asked to do between
    // blocks (a new look-ahead, a rewound write index after a dry run, a stage switched off and on).
    static constexpr int32_t kSegment = 16;
    std::array<float, kRingLength> framePeaks{};
    std::array<float, kRingLength / kSegment> segmentPeaks{};
};

// --- True-peak detection ---------------------------------------------------------------------------------
// The inter-sample values at q + 1/4, q + 1/2 and q + 3/4 come from a 24-tap polyphase interpolator: a
// Kaiser-windowed sinc (beta 8.6, cut-off at 0.95 of Nyquist), tap j of phase p at offset j - 11 - p/4,
// each phase normalised to unity gain. Built once per process and constant afterwards.
inline constexpr int kTruePeakPhases = 4;
inline constexpr int kTruePeakTaps = 24;
// Samples the detector needs after the position it looks at (taps q - 11 .. q + 12), which is why the
// signal is delayed by this much on top of the look-ahead.
inline constexpr int32_t kTruePeakDelay = 12;
using TruePeakTable = std::array<std::array<float, kTruePeakTaps>, kTruePeakPhases>;

// The modified Bessel function of the first kind, order 0: 24 terms of its power series.
double besselI0(double x) noexcept;
// Writes the interpolation table.
void designTruePeakFir(TruePeakTable& table) noexcept;
// The process-wide table, built on the first call.
const TruePeakTable& truePeakTable() noexcept;
// How many times this process has built the table (1 once it exists).
uint32_t truePeakTableBuilds() noexcept;

// --- Design ------------------------------------------------------------------------------------------------
// Ceiling factor, attack and release coefficients from the record. Written whole.
void designBrickwall(BrickwallState& brickwall, const BrickwallParams& params, double sampleRate) noexcept;
// The look-ahead in samples: the integer part of rate x ms / 1000, held within 8 .. ringLength - 32.
int32_t brickwallLookaheadSamples(double sampleRate, double lookaheadMs, int32_t ringLength) noexcept;
// A new look-ahead while audio runs: takes effect from the next block, with rings, write index and gain
// left as they are, so the delay changes at once. Nothing happens before the rings exist.
void applyBrickwallLookahead(BrickwallState& brickwall, const BrickwallParams& params, double sampleRate) noexcept;

// The limiter over one block of the output, while its mirror is on and ringLength > 0. Every sample it
// outputs lies within the ceiling factor either way: what the gain did not bring down in time is held at
// the ceiling.
void brickwallBlock(BrickwallState& brickwall, const StageBlock& block) noexcept;

// While the stage is off: the block goes on into the delay line (nothing else), so that the stage switched
// on again plays the programme from it rather than silence or what it heard when it stopped.
void feedBrickwall(BrickwallState& brickwall, const StageBlock& block) noexcept;
// The stage comes back on (before its first block): the peaks of the look-ahead window its next frame
// reads are detected afresh from the delay line, and the gain starts where that window puts it, so the
// running programme is limited from its first sample as it was before the stage stopped.
void resumeBrickwall(BrickwallState& brickwall) noexcept;

// Holds every frame of a block at the limiter's ceiling the way the body's last safety step does: a frame
// whose first eight channels peak beyond it is brought down to it by one factor for all of them; every
// other frame is left as it is. For a block the body did not make on its own (the crossfade of a hand-off
// into settings that run the limiter), so that it leaves no higher than the blocks after it.
void holdAtBrickwallCeiling(const BrickwallState& brickwall, const StageBlock& block) noexcept;

// The same by true peak, as the body detects it when it oversamples: each frame's largest sample or
// interpolated value is measured (the block's edge samples stand in for the neighbours beyond it), and
// frames whose detection passes the ceiling are brought down with a gain that falls smoothly around them;
// twice at most, then the sample-peak hold above makes sure of the rest. Without oversampling it is that
// hold alone. `detected` and `gains` are scratch room for a value per frame each.
void holdAtBrickwallTruePeak(const BrickwallState& brickwall, const StageBlock& block, float* detected,
                             float* gains) noexcept;

// What the meters tick reports of the stage: the deepest gain reduction since the last tick as a
// positive dB value (0 below 0.999 of reduction or while the stage's flag is off), and the largest
// detected (true) peak of its input in dBTP (-100 for none; reported whatever the flag). Takes both
// meters and puts back their neutral values.
struct BrickwallMeterReadout {
    double gainReductionDb;
    double peakTruePeakDb;
};
BrickwallMeterReadout takeBrickwallMeters(BrickwallState& brickwall, bool on) noexcept;

// Builds the process-wide true-peak interpolation table the first time it is called.
void ensureTruePeakTable();
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startBrickwall(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran. The stage's own switch needs nothing here: while off its delay line
// goes on taking the programme, and it resumes from that.
void serviceBrickwallRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<BrickwallParams>> brickwallParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyBrickwallParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void brickwallSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
