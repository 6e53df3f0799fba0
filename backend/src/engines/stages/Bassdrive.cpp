#include "engines/stages/Bassdrive.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/dsp/TargetClones.h"
#include "engines/frame/AtomicAccess.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vantorel {

namespace {

constexpr double kSectionQ = 0.707;
// At or below this the harmonics are off altogether.
constexpr double kHarmonicsOffDb = -59.9;
constexpr double kNoSaturation = 1e-6;

void clearSections(BassdriveState& s) noexcept {
    clearBiquadState(s.lowpass);
    clearBiquadState(s.harmonicsHighpass);
}

} // namespace

void designBassdrive(BassdriveState& s, const BassdriveParams& params, double sampleRate) noexcept {
    double fc = std::clamp(relaxedLoad(params.freq), 30.0, std::min(200.0, 0.45 * sampleRate));
    fc = std::clamp(fc, 10.0, 0.49 * sampleRate);
    designOnePoleLowpass(s.lowpass, sampleRate, fc);
    designHighpass(s.harmonicsHighpass, sampleRate, fc, kSectionQ);
    const double harmDb = relaxedLoad(params.harm_db);
    relaxedStore(s.drive, std::clamp(relaxedLoad(params.drive), 0.0, 8.0));
    relaxedStore(s.harmonicsFactor, harmDb > kHarmonicsOffDb ? dbToLinear(harmDb) : 0.0);
    relaxedStore(s.bassFactor, dbToLinear(std::clamp(relaxedLoad(params.bass_db), -12.0, 12.0)));
    relaxedStore(s.mode, std::clamp(relaxedLoad(params.mode), int32_t{0}, int32_t{2}));
}

namespace {

// Frames worked on per pass: the two filters run sample by sample, the saturation and harmonics between
// them over the whole slice at once, which the compiler turns into vector code.
constexpr uint32_t kSlice = 64;

struct BassdriveSettings {
    float drive, drive1;        // drive, and max(drive, 1) for the odd harmonics
    bool saturating, even, odd, harmonics;
};

// The saturated bass band (s) and the harmonics source (e) of a slice of the bass band (b). Every value is
// always formed and the settings pick by mask, so the loop stays straight code and becomes vector code
// (see pickFloat); the settings come by value, since through a reference every store to s or e might
// have changed them.
VANTOREL_TARGET_CLONES void shapeSlice(const BassdriveSettings k, const float* b, float* s, float* e,
                                       uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        s[i] = pickFloat(k.saturating, tanhVectorisable(k.drive * b[i]) / k.drive, b[i]);
        const float evens = pickFloat(k.even, std::fabs(b[i]), 0.0f);
        const float odds = tanhVectorisable(b[i] * k.drive1) - b[i];
        e[i] = pickFloat(k.harmonics, pickFloat(k.odd, evens + odds, evens), 0.0f);
    }
}

} // namespace

namespace {

struct BassdriveMeters {
    double bassEnergy = 0.0, harmonicsEnergy = 0.0;
    float bassPeak = 0.0f, drivenPeak = 0.0f;
};

// `Lanes` channels from `first` on, side by side: the filters of two channels are independent, so their
// sample-by-sample recursions overlap instead of waiting on each other.
template <uint32_t Lanes>
void bassdriveLanes(BassdriveState& s, const BassdriveSettings& k, double harmonics, double bassFactor,
                    const StageBlock& block, uint32_t first, BassdriveMeters& meters) noexcept {
    const Biquad::Coefficients low = s.lowpass.coefficients();
    const Biquad::Coefficients high = s.harmonicsHighpass.coefficients();
    const uint32_t channels = block.channels;
    double lz1[Lanes], lz2[Lanes], hz1[Lanes], hz2[Lanes];
    for (uint32_t l = 0; l < Lanes; ++l) {
        lz1[l] = s.lowpass.z1[first + l];
        lz2[l] = s.lowpass.z2[first + l];
        hz1[l] = s.harmonicsHighpass.z1[first + l];
        hz2[l] = s.harmonicsHighpass.z2[first + l];
    }
    float band[Lanes][kSlice], saturated[Lanes][kSlice], source[Lanes][kSlice];
    for (uint32_t at = 0; at < block.frames; at += kSlice) {
        const uint32_t n = std::min(kSlice, block.frames - at);
        float* frame = block.samples + std::size_t(at) * channels + first;
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t l = 0; l < Lanes; ++l)
                band[l][i] = static_cast<float>(Biquad::run(low, frame[std::size_t(i) * channels + l], lz1[l], lz2[l]));
        for (uint32_t l = 0; l < Lanes; ++l) shapeSlice(k, band[l], saturated[l], source[l], n);
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t l = 0; l < Lanes; ++l) {
                float& x = frame[std::size_t(i) * channels + l];
                const float b = band[l][i];
                const float h = k.harmonics ? static_cast<float>(
                                                  static_cast<float>(Biquad::run(high, source[l][i], hz1[l], hz2[l])) * harmonics)
                                            : 0.0f;
                const float driven = static_cast<float>(bassFactor * saturated[l][i]);
                x = (x - b) + driven + h;
                meters.bassEnergy += double(b) * b;
                meters.harmonicsEnergy += double(h) * h;
                meters.bassPeak = std::max(meters.bassPeak, std::fabs(b));
                meters.drivenPeak = std::max(meters.drivenPeak, std::fabs(driven));
            }
        }
    }
    for (uint32_t l = 0; l < Lanes; ++l) {
        // One non-finite sample would otherwise keep the channel silent until the next start, and memories
        // far beyond full scale would ring for a long time.
        const double memories[] = {lz1[l], lz2[l], hz1[l], hz2[l]};
        if (anyRunaway(memories, 4, kLargestSignalMemory)) lz1[l] = lz2[l] = hz1[l] = hz2[l] = 0.0;
        s.lowpass.z1[first + l] = lz1[l];
        s.lowpass.z2[first + l] = lz2[l];
        s.harmonicsHighpass.z1[first + l] = hz1[l];
        s.harmonicsHighpass.z2[first + l] = hz2[l];
    }
}

} // namespace

void bassdriveStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    BassdriveState& s = state.bassdrive;
    if (relaxedLoad(s.enabledMirror) == 0 || block.samples == nullptr) return;
    const double drive = relaxedLoad(s.drive);
    const double harmonics = relaxedLoad(s.harmonicsFactor);
    const double bassFactor = relaxedLoad(s.bassFactor);
    const int32_t mode = relaxedLoad(s.mode);
    const BassdriveSettings k{static_cast<float>(drive), static_cast<float>(std::max(drive, 1.0)), drive > kNoSaturation,
                              mode != 1, mode != 0, harmonics > 0.0};
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);

    BassdriveMeters meters;
    uint32_t c = 0;
    for (; c + 1 < processed; c += 2) bassdriveLanes<2>(s, k, harmonics, bassFactor, block, c, meters);
    if (c < processed) bassdriveLanes<1>(s, k, harmonics, bassFactor, block, c, meters);
    if (block.dryRun) return;
    // A non-finite block says nothing about the programme: it is left out of the meters.
    if (meters.harmonicsEnergy > 0.0 && std::isfinite(meters.harmonicsEnergy))
        atomicAdd(s.harmonicsEnergySum, meters.harmonicsEnergy);
    if (meters.bassEnergy > 0.0 && std::isfinite(meters.bassEnergy)) atomicAdd(s.bassEnergySum, meters.bassEnergy);
    if (std::isfinite(meters.bassPeak)) atomicRaise(s.bassPeak, meters.bassPeak);
    if (std::isfinite(meters.drivenPeak)) atomicRaise(s.drivenBassPeak, meters.drivenPeak);
}

void startBassdrive(DspState& state, const EngineConfig& config, const StageStart& start) {
    BassdriveState& s = state.bassdrive;
    clearSections(s);
    relaxedStore(s.enabledMirror, uint8_t{config.bassdrive.enabled});
    designBassdrive(s, config.bassdrive, start.sampleRate);
}

void serviceBassdriveRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.bassdrive.clearMemories.takeOnResume(state.stageRun[kFadeBassdrive])) clearSections(state.bassdrive);
}

namespace {

constexpr std::array kKeys{
    realKey<BassdriveParams>("freq", &BassdriveParams::freq, 30.0, 200.0),
    realKey<BassdriveParams>("drive", &BassdriveParams::drive, 0.0, 8.0),
    realKey<BassdriveParams>("harm_db", &BassdriveParams::harm_db, -60.0, 0.0),
    realKey<BassdriveParams>("bass_db", &BassdriveParams::bass_db, -12.0, 12.0),
    integerKey<BassdriveParams>("mode", &BassdriveParams::mode, 0, 2),
};

// Design hook, while audio runs: both sections and the four values are recomputed; memories stay.
void bassdriveParamChanged(const StageSetter& setter, int) {
    designBassdrive(setter.state.bassdrive, setter.config.bassdrive, setter.sampleRate);
}

} // namespace

std::span<const ParamKey<BassdriveParams>> bassdriveParamKeys() noexcept { return kKeys; }

void applyBassdriveParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassdriveParams>* entry = findParamKey(bassdriveParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassdrive, *entry, value, setter.sampleRate);
    if (setter.running) bassdriveParamChanged(setter, entry->effect);
}

void bassdriveSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.bassdrive.clearMemories.post();
}

} // namespace vantorel
