#include "engines/stages/Mbc.h"

#include "engines/CompressorGain.h"
#include "engines/DspBlocks.h"
#include "engines/DspState.h"
#include "engines/EngineConfig.h"
#include "engines/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vantorel {

namespace {

constexpr char kModeLetters[] = {'P', 'R', 'A'};

void clearBand(MbcState& s, int band) noexcept {
    for (unsigned c = 0; c < kMaxStageChannels; ++c) {
        s.peakEnvelope[band][c] = 0.0f;
        s.meanSquare[band][c] = 0.0f;
    }
}

} // namespace

int32_t mbcBandCount(int32_t bandCount) noexcept {
    return std::clamp<int32_t>(bandCount, 3, kMbcMaxBands);
}

void designMbcCrossover(MbcState& s, const MbcParams& p, double rate) noexcept {
    const int32_t n = mbcBandCount(relaxedLoad(p.band_count));
    for (int i = 0; i < kMbcSplitCount; ++i) {
        if (i < n - 1)
            designOnePoleLowpass(s.splits[i], rate, std::clamp(relaxedLoad(p.splits[i]), 20.0, 0.45 * rate));
        else
            setBiquadIdentity(s.splits[i]);
    }
}

void designMbcBand(MbcState& s, const MbcParams& p, int32_t band, double rate) noexcept {
    const MbcBand& b = p.bands[band];
    const double density = std::clamp(relaxedLoad(p.density), 0.0, 1.0);
    const double attackMs = relaxedLoad(b.attack_ms);
    const double releaseMs = relaxedLoad(b.release_ms);
    relaxedStore(s.attack[band], timeCoefficient(attackMs, rate));
    relaxedStore(s.release[band], timeCoefficient(releaseMs, rate));
    relaxedStore(s.attackAuto[band], timeCoefficient(0.3 * attackMs, rate));
    relaxedStore(s.releaseAuto[band], timeCoefficient(0.5 * releaseMs, rate));
    // Density lowers every threshold by up to 20 dB and makes up what that takes away at the ratio's slope.
    relaxedStore(s.threshold[band], dbToLinear(relaxedLoad(b.threshold_db) - 20.0 * density));
    const double ratio = std::max(relaxedLoad(b.ratio), 1.0001);
    const double slope = (ratio - 1.0) / ratio;
    relaxedStore(s.slope[band], slope);
    relaxedStore(s.makeup[band], dbToLinear(relaxedLoad(b.makeup_db) + 20.0 * slope * density));
}

void mbcStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    MbcState& s = state.mbc;
    const int n = mbcBandCount(relaxedLoad(s.bandCount));
    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    const std::size_t stride = block.channels;

    // Coefficients, switches and the solo for the whole block.
    Biquad::Coefficients split[kMbcSplitCount];
    for (int l = 0; l < n - 1; ++l) split[l] = s.splits[l].coefficients();
    bool on[kMbcMaxBands];
    int mode[kMbcMaxBands];
    double attack[kMbcMaxBands], release[kMbcMaxBands], attackAuto[kMbcMaxBands], releaseAuto[kMbcMaxBands];
    double threshold[kMbcMaxBands], slope[kMbcMaxBands], makeup[kMbcMaxBands];
    bool audible[kMbcMaxBands];
    float levelMax[kMbcMaxBands], gainMin[kMbcMaxBands];
    const int solo = relaxedLoad(s.soloBand);
    for (int m = 0; m < n; ++m) {
        on[m] = relaxedLoad(s.bandEnabledMirror[m]) != 0;
        mode[m] = relaxedLoad(s.detectorMode[m]);
        attack[m] = relaxedLoad(s.attack[m]);
        release[m] = relaxedLoad(s.release[m]);
        attackAuto[m] = relaxedLoad(s.attackAuto[m]);
        releaseAuto[m] = relaxedLoad(s.releaseAuto[m]);
        threshold[m] = relaxedLoad(s.threshold[m]);
        slope[m] = relaxedLoad(s.slope[m]);
        makeup[m] = relaxedLoad(s.makeup[m]);
        audible[m] = solo < 0 || solo == m;
        levelMax[m] = relaxedLoad(s.mbcLevel[m]);
        gainMin[m] = 1.0f;
    }
    const double prog = relaxedLoad(s.prog);
    const double cd = relaxedLoad(s.rmsCoefficient);
    const double cRest = 1.0 - cd;

    // Channels never meet, so each runs through the whole block with its memories in locals.
    for (uint32_t j = 0; j < processed; ++j) {
        double z1[kMbcSplitCount], z2[kMbcSplitCount];
        float peak[kMbcMaxBands], ms[kMbcMaxBands];
        for (int l = 0; l < n - 1; ++l) {
            z1[l] = s.splits[l].z1[j];
            z2[l] = s.splits[l].z2[j];
        }
        for (int m = 0; m < n; ++m) {
            peak[m] = s.peakEnvelope[m][j];
            ms[m] = s.meanSquare[m][j];
        }

        float* x = block.samples + j;
        for (uint32_t f = 0; f < block.frames; ++f, x += stride) {
            // Subtractive split: each low-pass takes its band off the remainder, so the bands always
            // sum back to the input.
            float band[kMbcMaxBands];
            float r = *x;
            for (int l = 0; l < n - 1; ++l) {
                band[l] = static_cast<float>(Biquad::run(split[l], r, z1[l], z2[l]));
                r -= band[l];
            }
            band[n - 1] = r;

            double sum = 0.0;
            for (int m = 0; m < n; ++m) {
                const float v = band[m];
                if (!on[m]) {
                    if (audible[m]) sum += v;
                    continue;
                }
                ms[m] = static_cast<float>(cd * ms[m] + cRest * (static_cast<double>(v) * v));
                double a = attack[m];
                double rel = release[m];
                if (mode[m] == 2) {
                    const double rms = std::sqrt(ms[m] + 1e-12);
                    const double w = std::clamp((peak[m] / std::max(rms, 1e-9) - 2.5) * 0.25, 0.0, 1.0);
                    a += w * (attackAuto[m] - a);
                    rel += w * (releaseAuto[m] - rel);
                }
                const float magnitude = std::fabs(v);
                const double k = magnitude >= peak[m] ? a : rel;
                peak[m] = static_cast<float>(k * peak[m] + (1.0 - k) * magnitude);
                double level = mode[m] == 1 ? std::sqrt(ms[m] + 1e-12) : static_cast<double>(peak[m]);
                level = std::max(level, 1e-9);
                levelMax[m] = std::max(levelMax[m], static_cast<float>(level));
                const double gain = level > threshold[m] ? compressorGain(level, threshold[m], slope[m], prog) : 1.0;
                if (audible[m]) sum += v * gain * makeup[m];
                gainMin[m] = std::min(gainMin[m], static_cast<float>(gain));
            }
            *x = static_cast<float>(sum);
        }

        for (int l = 0; l < n - 1; ++l) {
            s.splits[l].z1[j] = z1[l];
            s.splits[l].z2[j] = z2[l];
        }
        for (int m = 0; m < n; ++m) {
            s.peakEnvelope[m][j] = peak[m];
            s.meanSquare[m][j] = ms[m];
        }
    }

    // Level maxima are stored even in a dry run; gain minima only count for a block that is heard.
    for (int m = 0; m < n; ++m) {
        relaxedStore(s.mbcLevel[m], levelMax[m]);
        if (!block.dryRun && gainMin[m] < 1.0f) atomicLower(s.mbcGain[m], gainMin[m]);
    }
}

void startMbc(DspState& state, const EngineConfig& config, const StageStart& start) {
    MbcState& s = state.mbc;
    const MbcParams& p = config.mbc;
    const double rate = start.sampleRate;
    for (Biquad& split : s.splits) clearBiquadState(split);
    // Set whether or not this stage is on: the mid/side and glue detectors use it too.
    s.rmsCoefficient = std::exp(-33.333333333333336 / rate);
    s.prog = std::clamp(p.prog, 0.0, 1.0);
    for (int m = 0; m < kMbcMaxBands; ++m) {
        s.bandEnabledMirror[m] = p.bands[m].enabled ? 1 : 0;
        s.detectorMode[m] = std::clamp<int32_t>(p.bands[m].detector_mode, 0, 2);
        clearBand(s, m);
        relaxedStore(s.mbcGain[m], 1.0f);
        designMbcBand(s, p, m, rate);
    }
    s.enabledMirror = p.enabled ? 1 : 0;
    s.bandCount = mbcBandCount(p.band_count);
    designMbcCrossover(s, p, rate);
    // Whatever was posted before this start is covered by the resets above.
    s.clearMemories.discard();
    for (StageRequest& request : s.bandDetectorReset) request.discard();

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, "VantorelEngine: Multiband Compressor disabled");
        return;
    }
    std::string splits;
    for (int i = 0; i < s.bandCount - 1; ++i) {
        if (!splits.empty()) splits += " / ";
        splits += std::to_string(static_cast<long long>(p.splits[i]));
    }
    std::string modes;
    for (int m = 0; m < s.bandCount; ++m) {
        if (!modes.empty()) modes += '/';
        modes += kModeLetters[s.detectorMode[m]];
    }
    poco_information(log, Poco::format("VantorelEngine: Multiband Compressor active, %d bands, splits @ %s Hz, "
                                       "density=%.2f, det modes=%s (P=peak / R=rms / A=auto)",
                                       static_cast<int>(s.bandCount), splits, p.density, modes));
}

void serviceMbcRequests(DspState& state, const EngineConfig&) noexcept {
    MbcState& s = state.mbc;
    // Switched off: crossover memories and peak envelopes restart; the mean squares keep their values.
    if (s.clearMemories.take()) {
        for (Biquad& split : s.splits) clearBiquadState(split);
        for (auto& band : s.peakEnvelope)
            for (float& peak : band) peak = 0.0f;
    }
    for (int m = 0; m < kMbcMaxBands; ++m)
        if (s.bandDetectorReset[m].take()) clearBand(s, m);
}

namespace {

enum MbcEffect { kDensity, kProg };
enum MbcBandEffect { kBandDesign, kBandSwitch, kDetectorMode };

// "band_count" has no key: the band count is fixed by the configuration.
constexpr std::array kKeys{
    realKey<MbcParams>("density", &MbcParams::density, 0.0, 1.0, kDensity),
    realKey<MbcParams>("prog", &MbcParams::prog, 0.0, 1.0, kProg),
};

constexpr std::array kBandKeys{
    realKey<MbcBand>("threshold_db", &MbcBand::threshold_db, -90.0, 0.0, kBandDesign),
    realKey<MbcBand>("ratio", &MbcBand::ratio, 1.0, 50.0, kBandDesign),
    realKey<MbcBand>("attack_ms", &MbcBand::attack_ms, 0.05, 200.0, kBandDesign),
    realKey<MbcBand>("release_ms", &MbcBand::release_ms, 1.0, 5000.0, kBandDesign),
    realKey<MbcBand>("makeup_db", &MbcBand::makeup_db, -24.0, 24.0, kBandDesign),
    switchKey<MbcBand>("enabled", &MbcBand::enabled, kBandSwitch),
    integerKey<MbcBand>("detector_mode", &MbcBand::detector_mode, 0, 2, kDetectorMode),
};

// Design hook, while audio runs: the split filters in use are recomputed; memories stay.
void mbcCrossoverChanged(const StageSetter& setter) {
    designMbcCrossover(setter.state.mbc, setter.config.mbc, setter.sampleRate);
}

// Design hook, while audio runs: one band's coefficients are recomputed (every band after a density
// change).
void mbcBandChanged(const StageSetter& setter, int32_t band) {
    designMbcBand(setter.state.mbc, setter.config.mbc, band, setter.sampleRate);
}

// Action hook, while audio runs, after a band's switch or detector mode was copied into the state: the
// band's peak envelopes and mean squares restart at zero.
void mbcBandDetectorRestarted(const StageSetter& setter, int32_t band) {
    setter.state.mbc.bandDetectorReset[band].post();
}

void mbcParamChanged(const StageSetter& setter, int effect) {
    if (effect == kProg) {
        relaxedStore(setter.state.mbc.prog, setter.config.mbc.prog);
        return;
    }
    for (int32_t band = 0; band < kMbcMaxBands; ++band) mbcBandChanged(setter, band);
}

} // namespace

std::span<const ParamKey<MbcParams>> mbcParamKeys() noexcept { return kKeys; }

bool applyMbcParam(const StageSetter& setter, std::string_view key, double value) {
    MbcParams& params = setter.config.mbc;
    const int split = splitKeyIndex(key);
    if (split >= 0) {
        // Neighbouring splits are pushed to stay 5 percent apart; the caller reports that they moved.
        const bool moved = setCrossoverSplit(params.splits.data(), split, value, 0.45 * setter.sampleRate);
        if (setter.running) mbcCrossoverChanged(setter);
        return moved;
    }
    const ParamKey<MbcParams>* entry = findParamKey(mbcParamKeys(), key);
    if (entry == nullptr) return false;
    storeParam(params, *entry, value, setter.sampleRate);
    if (setter.running) mbcParamChanged(setter, entry->effect);
    return false;
}

std::span<const ParamKey<MbcBand>> mbcBandKeys() noexcept { return kBandKeys; }

void applyMbcBandParam(const StageSetter& setter, int32_t band, std::string_view key, double value) {
    const ParamKey<MbcBand>* entry = findParamKey(mbcBandKeys(), key);
    if (entry == nullptr) return;
    MbcBand& params = setter.config.mbc.bands[band];
    storeParam(params, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    MbcState& s = setter.state.mbc;
    switch (entry->effect) {
    case kBandDesign:
        mbcBandChanged(setter, band);
        break;
    case kBandSwitch:
        relaxedStore(s.bandEnabledMirror[band], uint8_t{params.enabled});
        mbcBandDetectorRestarted(setter, band);
        break;
    case kDetectorMode:
        relaxedStore(s.detectorMode[band], params.detector_mode);
        mbcBandDetectorRestarted(setter, band);
        break;
    }
}

void mbcSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.mbc.clearMemories.post();
}

} // namespace vantorel
