#pragma once

#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Three-band transient restorer ("natdyn").
struct NatdynParams {
    double amount = 0.5;          // 0 .. 1
    double max_db = 6.0;          // 0 .. 12
    double thresh_db = 4.0;       // 1 .. 12
    double attack_ms = 0.5;       // 0.1 .. 5
    double punch_ms = 15.0;       // 5 .. 50
    double release_ms = 20.0;     // 5 .. 100
    double guard = 0.7;           // 0 .. 1
    double lo_split = 200.0;      // 80 .. 400, Hz
    double hi_split = 3000.0;     // 1500 .. 6000, Hz
    double lo_weight = 1.0;       // 0 .. 2
    double mid_weight = 1.0;      // 0 .. 2
    double hi_weight = 1.0;       // 0 .. 2
    bool enabled = false;         // stage switch

    bool operator==(const NatdynParams&) const = default;
};

// The twelve values `configure` takes, in record order.
struct NatdynSettings {
    double amount;
    double max_db;
    double thresh_db;
    double attack_ms;
    double punch_ms;
    double release_ms;
    double guard;
    double lo_split;
    double hi_split;
    double lo_weight;
    double mid_weight;
    double hi_weight;
};

// Copies the record's twelve values (not its switch) into the settings `configure` takes.
NatdynSettings copyNatdynParams(const NatdynParams& params) noexcept;

// One sample split into three bands by two first-order crossovers: low = the low crossover of the sample,
// mid = the high crossover of the rest, high = what remains; low + mid + high gives the sample back.
struct NatdynBands {
    float low;
    float mid;
    float high;
};

// The transient restorer's processing object.
//
// Legend: per band (low, mid, high) a fast and a slow envelope of the band's largest magnitude over the
// channels; fast over slow above the threshold ratio is an attack, which boosts the band by that ratio
// raised to weight x exponent scale, at most the band's cap. The peak hold and the mean square (over a
// window of about 2 s) give the crest factor that, scaled by the guard, shrinks weight and cap of bands
// whose material is already spiky. One gain per band serves every channel.
//
// The coefficients are written by `configure` on a control thread while audio may run, each whole, and
// read once per block; the memories belong to the audio thread.
class NatdynState {
public:
    // Rates below 8000 Hz count as 8000 Hz for every time constant and crossover.
    void configure(const NatdynSettings& settings, double rate) noexcept;
    // Crossover memories, envelopes, peak holds and mean squares to 0; `bandGainPeak` to 1.
    void reset() noexcept;
    // Boosts the attacks of the first min(channels, 8) channels in place. Nothing while inactive. A
    // non-finite sample passes; memories it made non-finite start again from rest after the block.
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;
    // The same without AVX, which `process` uses where the processor has none; both give the same samples.
    void processPortable(float* samples, uint32_t frames, uint32_t channels) noexcept;

    // Brings the envelopes, peak holds and mean squares to the level of `samples` (the block the stage
    // comes back on with), as if it had been listening all along: switched on while programme runs, the
    // stage then boosts the programme's next attack rather than taking the programme itself for one.
    // The crossover memories are left as they were.
    void settle(const float* samples, uint32_t frames, uint32_t channels) noexcept;

    // The split of one sample of channel c (below 8), advancing that channel's crossover memories.
    NatdynBands split(float sample, uint32_t c) noexcept;

    // Meter: per band (low, mid, high) the largest gain ratio since the readout took it.
    double bandGainPeak[3] = {1.0, 1.0, 1.0};

    // Coefficients.
    uint8_t active = 0;
    double exponentScale = 0.0;
    double maxGain = 1.0;               // linear
    double thresholdRatio = 1.0;        // linear
    double attack = 0.0;                // fast envelope rising
    double release = 0.0;               // fast envelope falling
    double punch = 0.0;                 // slow envelope rising
    double slowRelease = 0.0;           // slow envelope falling
    double crestCoefficient = 0.0;      // peak hold decay and mean square
    double guard = 0.0;
    double weight[3] = {0.0, 0.0, 0.0};
    double lowB0 = 0.0;                 // crossovers: y = b0 x + z; z = b0 x - a1 y
    double lowA1 = 0.0;
    double highB0 = 0.0;
    double highA1 = 0.0;

    // Memories.
    double lowZ[8] = {};
    double highZ[8] = {};
    double fast[3] = {};
    double slow[3] = {};
    double peakHold[3] = {};
    double meanSquare[3] = {};

private:
    void processBlock(float* samples, uint32_t frames, uint32_t channels, bool wide) noexcept;
};

struct NatdynRegion {
    NatdynState object;
    uint8_t enabledMirror = 0;
    StageRequest resetRequest;    // switched off while audio runs
};

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startNatdyn(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceNatdynRequests(DspState& state, const EngineConfig& config) noexcept;
// The stage's activation line, only when it is enabled; engine start writes it after the set-ups of this
// stage and the two bass stages.
void logNatdynActivation(const EngineConfig& config, const StageStart& start);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<NatdynParams>> natdynParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyNatdynParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void natdynSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
