#include "engines/stages/Delos.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace vantorel {

namespace {

// The analyser's edges that the stage follows with auto on; outside them the block passes unchanged.
constexpr double kLowestEdgeHz = 9500.0;
constexpr double kHighestEdgeHz = 16900.0;
// An edge that moves less than this (either way) keeps the filters: the analyser's edge wanders a little.
constexpr double kRedesignRatio = 0.06;
// The added content never exceeds the generated harmonics by more than this factor (36 dB).
constexpr double kGainCap = 64.0;
// Below this an energy is silence: no gain is derived from it.
constexpr double kSilentEnergy = 1e-16;

double amountFactor(double amountDb) noexcept {
    return amountDb > -59.9 ? dbToLinear(amountDb) : 0.0;
}

void clearMemories(DelosState& s) noexcept {
    clearBiquadState(s.bandpass);
    clearBiquadState(s.lowpass);
    clearBiquadState(s.highpass);
    s.sourceEnergy = 0.0;
    s.generatedEnergy = 0.0;
}

bool memoriesRanAway(const DelosState& s, uint32_t processed) noexcept {
    bool ranAway = runaway(s.sourceEnergy, kLargestDetectorPower) | runaway(s.generatedEnergy, kLargestDetectorPower);
    for (const Biquad* section : {&s.bandpass, &s.lowpass, &s.highpass})
        ranAway |= sectionRunaway(*section, processed, kLargestSignalMemory);
    return ranAway;
}

struct BlockSums {
    double added = 0.0;
    double source = 0.0;
};

// The per-sample work. kChannels fixes the processed channel count at compile time (0: taken from
// `processed`), so the common mono and stereo cases keep every memory in a register.
template <uint32_t kChannels>
BlockSums runBlock(DelosState& s, const StageBlock& block, uint32_t processed, double amount, double decay) noexcept {
    const uint32_t n = kChannels != 0 ? kChannels : processed;
    const Biquad::Coefficients bp = s.bandpass.coefficients();
    const Biquad::Coefficients lp = s.lowpass.coefficients();
    const Biquad::Coefficients hp = s.highpass.coefficients();
    double bz1[Biquad::kMaxChannels], bz2[Biquad::kMaxChannels];
    double lz1[Biquad::kMaxChannels], lz2[Biquad::kMaxChannels];
    double hz1[Biquad::kMaxChannels], hz2[Biquad::kMaxChannels];
    for (uint32_t c = 0; c < n; ++c) {
        bz1[c] = s.bandpass.z1[c];
        bz2[c] = s.bandpass.z2[c];
        lz1[c] = s.lowpass.z1[c];
        lz2[c] = s.lowpass.z2[c];
        hz1[c] = s.highpass.z1[c];
        hz2[c] = s.highpass.z2[c];
    }
    double source = s.sourceEnergy;
    double generated = s.generatedEnergy;
    const double rise = 1.0 - decay;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    BlockSums sums;

    float* frame = block.samples;
    for (uint32_t f = 0; f < block.frames; ++f, frame += block.channels) {
        for (uint32_t c = 0; c < n; ++c) {
            const double x = frame[c];
            const float band = static_cast<float>(Biquad::run(bp, x, bz1[c], bz2[c]));
            const double t = static_cast<float>(Biquad::run(lp, band, lz1[c], lz2[c]));
            // Full-wave rectification creates the harmonics; the high-pass keeps those above the edge.
            const double h = static_cast<float>(Biquad::run(hp, std::fabs(t), hz1[c], hz2[c]));
            const double tt = t * t;
            source = decay * source + rise * tt;
            generated = decay * generated + rise * (h * h);
            double v = 0.0;
            if (source > kSilentEnergy && generated > kSilentEnergy)
                v = std::min(std::sqrt(source / generated) * amount, kGainCap);
            const double added = h * v;
            frame[c] = static_cast<float>(x + added);
            // A non-finite term (NaN compares false) stays out of the meters.
            const double addedSquare = added * added;
            sums.source += tt < kInfinity ? tt : 0.0;
            sums.added += addedSquare < kInfinity ? addedSquare : 0.0;
        }
    }

    for (uint32_t c = 0; c < n; ++c) {
        s.bandpass.z1[c] = bz1[c];
        s.bandpass.z2[c] = bz2[c];
        s.lowpass.z1[c] = lz1[c];
        s.lowpass.z2[c] = lz2[c];
        s.highpass.z1[c] = hz1[c];
        s.highpass.z2[c] = hz2[c];
    }
    s.sourceEnergy = source;
    s.generatedEnergy = generated;
    return sums;
}

} // namespace

void designDelos(Biquad& bandpass, Biquad& lowpass, Biquad& highpass, double edgeHz, double rate) noexcept {
    const double top = std::max(kLowestEdgeHz, std::min(kHighestEdgeHz, 0.45 * rate));
    const double edge = std::clamp(edgeHz, kLowestEdgeHz, top);
    designBandpass(bandpass, rate, std::clamp(0.56 * edge, 1000.0, 0.225 * rate), 2.0);
    designOnePoleLowpass(lowpass, rate, 0.25 * rate);
    designHighpass(highpass, rate, edge, 0.707);
}

void delosBlock(DelosState& s, double edgeHz, double rate, const StageBlock& block) noexcept {
    const double inUse = relaxedLoad(s.edgeInUseHz);
    if (edgeHz > (1.0 + kRedesignRatio) * inUse || edgeHz < (1.0 - kRedesignRatio) * inUse) {
        relaxedStore(s.edgeInUseHz, edgeHz);
        designDelos(s.bandpass, s.lowpass, s.highpass, edgeHz, rate);
    }
    relaxedStore(s.active, uint8_t{1});

    const uint32_t processed = std::min(block.channels, kMaxStageChannels);
    const double amount = relaxedLoad(s.amountFactor);
    const double decay = std::exp(-20.0 / rate);
    BlockSums sums;
    switch (processed) {
    case 0:
        return;
    case 1:
        sums = runBlock<1>(s, block, processed, amount, decay);
        break;
    case 2:
        sums = runBlock<2>(s, block, processed, amount, decay);
        break;
    default:
        sums = runBlock<0>(s, block, processed, amount, decay);
        break;
    }
    // One NaN or infinity would stay in the filters and trackers for good, and memories far beyond full
    // scale would take seconds to come back: they start again from rest.
    if (memoriesRanAway(s, processed)) clearMemories(s);

    if (block.dryRun) return;
    if (sums.added > 0.0) atomicAdd(s.addedEnergySum, sums.added);
    if (sums.source > 0.0) atomicAdd(s.sourceEnergySum, sums.source);
}

void delosStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept {
    DelosState& s = state.delos;
    if (!(relaxedLoad(s.amountFactor) > 0.0)) {
        relaxedStore(s.active, uint8_t{0});
        return;
    }
    double edge = 0.0;
    if (relaxedLoad(s.autoMirror) != 0) {
        edge = state.analyser.bandwidthEdge();
        if (!(edge >= kLowestEdgeHz && edge <= kHighestEdgeHz)) {
            relaxedStore(s.active, uint8_t{0});
            return;
        }
    } else {
        edge = relaxedLoad(config.delos.freq);
    }
    delosBlock(s, edge, static_cast<double>(relaxedLoad(config.sampleRate)), block);
}

void startDelos(DspState& state, const EngineConfig& config, const StageStart& start) {
    DelosState& s = state.delos;
    const DelosParams& p = config.delos;
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    relaxedStore(s.autoMirror, uint8_t{p.auto_});
    relaxedStore(s.amountFactor, amountFactor(p.amount_db));
    relaxedStore(s.edgeInUseHz, p.freq);
    clearMemories(s);
    designDelos(s.bandpass, s.lowpass, s.highpass, p.freq, start.sampleRate);
    relaxedStore(s.active, uint8_t{0});
    s.clearMemories.discard();
}

void serviceDelosRequests(DspState& state, const EngineConfig&) noexcept {
    DelosState& s = state.delos;
    if (s.clearMemories.takeOnResume(state.stageRun[kFadeDelos])) clearMemories(s);
}

namespace {

constexpr std::array kKeys{
    realKey<DelosParams>("freq", &DelosParams::freq, 10000.0, 16000.0),
    switchKey<DelosParams>("auto", &DelosParams::auto_),
    realKey<DelosParams>("amount_db", &DelosParams::amount_db, -60.0, 0.0),
};

// Design hook, while audio runs, after the auto mirror was set: the amount factor is recomputed and,
// with auto off, the filters are designed at the stored edge.
void delosParamChanged(const StageSetter& setter, int) {
    const DelosParams& p = setter.config.delos;
    DelosState& s = setter.state.delos;
    relaxedStore(s.autoMirror, uint8_t{p.auto_});
    relaxedStore(s.amountFactor, amountFactor(p.amount_db));
    if (p.auto_) return;
    relaxedStore(s.edgeInUseHz, p.freq);
    designDelos(s.bandpass, s.lowpass, s.highpass, p.freq, setter.sampleRate);
}

} // namespace

std::span<const ParamKey<DelosParams>> delosParamKeys() noexcept { return kKeys; }

void applyDelosParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DelosParams>* entry = findParamKey(delosParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.delos, *entry, value, setter.sampleRate);
    if (setter.running) delosParamChanged(setter, entry->effect);
}

void delosSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.delos.clearMemories.post();
}

} // namespace vantorel
