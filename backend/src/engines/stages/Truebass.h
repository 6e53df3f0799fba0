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

// Missing-fundamental bass synthesiser ("truebass").
struct TruebassParams {
    double lo_hz = 30.0;          // 25 .. 60
    double hi_hz = 100.0;         // 60 .. 160
    double amount_db = -3.0;      // -24 .. 6
    double sub_db = -60.0;        // -60 .. 0; -59.9 and below = sub-octave off
    double ceiling_db = -6.0;     // -20 .. 0, dBFS
    bool enabled = false;         // stage switch

    bool operator==(const TruebassParams&) const = default;
};

// What `configure` takes: the five stored values of the record.
struct TruebassSettings {
    double lo_hz = 30.0;
    double hi_hz = 100.0;
    double amount_db = -3.0;
    double sub_db = -60.0;
    double ceiling_db = -6.0;
};

// The five values of the record, each read whole (the audio thread may configure during a bank hand-off).
TruebassSettings copyTruebassParams(const TruebassParams& params) noexcept;

// What `configure` derives from the settings and the rate. A control thread may write it while the audio
// thread runs, so every field is written and read whole; the tracker's state is never touched by it.
//
// Legend: factor is the decimation of the analysis signal (to about 3 kHz); lo/hi the tracked range in Hz;
// amount, sub and ceiling linear factors; rise/fall the amplitude smoothing (20 ms, 150 ms) and glide the
// frequency smoothing (30 ms) per sample; lowpass the two sections of the 500 Hz fourth-order
// Butterworth before the decimation; window the symmetric Hann of the Goertzel frame.
struct TruebassTuning {
    double rate = 48000.0;
    double decimatedRate = 3000.0;
    uint32_t factor = 16;
    double lo = 30.0;
    double hi = 100.0;
    double amount = 0.0;
    double sub = 0.0;
    double ceiling = 0.0;
    double rise = 0.0;
    double fall = 0.0;
    double glide = 0.0;
    std::array<Biquad::Coefficients, 2> lowpass{{{1.0, 0.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0, 0.0}}};
    std::array<double, 512> window{};
    double windowSum = 0.0;
};

// The bass synthesiser's processing object: tracks the bass pitch on a decimated mono sum and adds the
// fundamental (and a sub-octave) as sines when the harmonics are stronger than the fundamental.
class TruebassState {
public:
    static constexpr uint32_t kRingLength = 1024;      // decimated samples
    static constexpr uint32_t kAnalysisLength = 256;   // samples the autocorrelation looks at
    static constexpr uint32_t kFrameLength = 512;      // samples of a Goertzel frame
    static constexpr uint32_t kAnalysisInterval = 96;  // decimated samples between analyses (32 ms)
    static constexpr uint32_t kLongestLag = 128;
    static constexpr uint32_t kFailuresBeforeClear = 30;

    // Control thread or audio thread: derives the tuning; keeps the tracker's state.
    void configure(const TruebassSettings& settings, double rate) noexcept;
    // Zeroes the filter memories, the ring, the counters and the whole tracker.
    void reset() noexcept;
    // Audio thread: analyses the block and adds the tone to the first min(channels, 8) channels. A state
    // that went non-finite (a NaN or infinite input) or far beyond full scale is reset at the end of the
    // block.
    void process(float* samples, uint32_t frames, uint32_t channels) noexcept;
    // One pitch analysis over the newest decimated samples (runs inside process every 96 of them).
    void analyse() noexcept;
    // The amplitude of a sine at `frequency` (Hz at the decimated rate) in a frame of kFrameLength samples,
    // which the window weights here.
    double goertzel(const float* frame, double frequency) const noexcept;

    const TruebassTuning& tuning() const noexcept { return tuning_; }
    double fundamentalAmplitude() const noexcept { return addedLevel; }
    double fundamentalTarget() const noexcept { return fundamentalTarget_; }
    double subAmplitude() const noexcept { return subAmplitude_; }
    double currentFrequency() const noexcept { return currentFrequency_; }
    double targetFrequency() const noexcept { return targetFrequency_; }
    uint32_t failedAnalyses() const noexcept { return failedAnalyses_; }

    // Readouts taken by the block handler (audio thread).
    double reportedFrequency = 0.0;
    double confidence = 0.0;
    double addedLevel = 0.0;   // the fundamental amplitude itself

private:
    // Goertzel magnitudes of up to three frequencies in one pass over the frame.
    void goertzels(const float* frame, const double* frequencies, double* magnitudes, uint32_t count) const noexcept;
    template <uint32_t Kept>
    void run(float* samples, uint32_t frames, uint32_t channels) noexcept;
    void fail() noexcept;
    bool memoriesRanAway() const noexcept;

    TruebassTuning tuning_;
    // Memories of the two analysis low-pass sections.
    double lowpassZ1_[2] = {};
    double lowpassZ2_[2] = {};
    std::array<float, kRingLength> ring_{};
    uint32_t writePosition_ = 0;
    uint32_t decimationCounter_ = 0;
    uint32_t analysisCounter_ = 0;
    double targetFrequency_ = 0.0;
    double currentFrequency_ = 0.0;
    double fundamentalTarget_ = 0.0;
    double subTarget_ = 0.0;
    double lastEstimate_ = 0.0;
    double subAmplitude_ = 0.0;
    double fundamentalPhase_ = 0.0;
    double subPhase_ = 0.0;
    double magnitudes_[3] = {};   // fundamental, second and third harmonic of the last accepted analysis
    uint32_t failedAnalyses_ = 0;
};

struct TruebassRegion {
    TruebassState object;
    uint8_t enabledMirror = 0;
    StageRequest resetRequest;    // switched off or reconfigured while audio runs
};

// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startTruebass(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceTruebassRequests(DspState& state, const EngineConfig& config) noexcept;
void logTruebassActivation(const EngineConfig& config, const StageStart& start);

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<TruebassParams>> truebassParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyTruebassParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void truebassSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
