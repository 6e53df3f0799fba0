#include "engines/stages/Exciter.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/dsp/TargetClones.h"
#include "engines/frame/AtomicAccess.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vantorel {

namespace {

constexpr double kSectionQ = 0.707;

const char* modeText(int32_t mode) {
    if (mode == 0) return "even";
    if (mode == 1) return "odd";
    return "even+odd";
}

} // namespace

int32_t designExciter(ExciterState& s, const ExciterParams& params, double sampleRate) noexcept {
    double fc = std::clamp(relaxedLoad(params.freq), 100.0, 0.45 * sampleRate);
    fc = std::clamp(fc, 10.0, 0.49 * sampleRate);
    designHighpass(s.highpass, sampleRate, fc, kSectionQ);
    relaxedStore(s.drive, std::clamp(relaxedLoad(params.drive), 0.1, 3.0));
    relaxedStore(s.mixFactor, dbToLinear(std::clamp(relaxedLoad(params.mix_db), -60.0, 0.0)));
    const int32_t mode = std::clamp(relaxedLoad(params.mode), int32_t{0}, int32_t{2});
    relaxedStore(s.mode, mode);
    return mode;
}

namespace {

// Frames worked on per pass: the high-pass runs sample by sample, the harmonics over the whole slice at
// once, which the compiler turns into vector code.
constexpr uint32_t kSlice = 64;

// The harmonics (mix factor x e) of a slice of the high band.
VANTOREL_TARGET_CLONES void harmonicsSlice(const float* h, float* added, uint32_t n, float drive, float mix, bool even,
                                           bool odd) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        // Both kinds always formed and picked by mask: the loop stays straight code (see pickFloat).
        const float evens = pickFloat(even, std::fabs(h[i]), 0.0f);
        const float odds = tanhVectorisable(h[i] * drive) - h[i];
        added[i] = mix * pickFloat(odd, evens + odds, evens);
    }
}

} // namespace

void exciterStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    ExciterState& s = state.exciter;
    if (relaxedLoad(s.enabledMirror) == 0 || block.samples == nullptr) return;
    const float drive = static_cast<float>(relaxedLoad(s.drive));
    const float mix = static_cast<float>(relaxedLoad(s.mixFactor));
    const int32_t mode = relaxedLoad(s.mode);
    const bool even = mode != 1;
    const bool odd = mode != 0;
    const Biquad::Coefficients k = s.highpass.coefficients();
    const uint32_t channels = block.channels;
    const uint32_t processed = std::min(channels, kMaxStageChannels);

    double inputEnergy = 0.0, addedEnergy = 0.0;
    float high[kSlice], added[kSlice];
    for (uint32_t c = 0; c < processed; ++c) {
        double z1 = s.highpass.z1[c], z2 = s.highpass.z2[c];
        for (uint32_t at = 0; at < block.frames; at += kSlice) {
            const uint32_t n = std::min(kSlice, block.frames - at);
            float* sample = block.samples + std::size_t(at) * channels + c;
            for (uint32_t i = 0; i < n; ++i) high[i] = static_cast<float>(Biquad::run(k, sample[std::size_t(i) * channels], z1, z2));
            harmonicsSlice(high, added, n, drive, mix, even, odd);
            for (uint32_t i = 0; i < n; ++i) {
                float& x = sample[std::size_t(i) * channels];
                inputEnergy += double(x) * x;
                addedEnergy += double(added[i]) * added[i];
                x = x + added[i];
            }
        }
        // One non-finite sample would otherwise keep the channel silent until the next start, and memories
        // far beyond full scale would ring for a long time.
        if (runaway(z1, kLargestSignalMemory) | runaway(z2, kLargestSignalMemory)) z1 = z2 = 0.0;
        s.highpass.z1[c] = z1;
        s.highpass.z2[c] = z2;
    }
    if (block.dryRun) return;
    // A non-finite block says nothing about the programme: it is left out of the meter.
    if (addedEnergy > 0.0 && std::isfinite(addedEnergy)) atomicAdd(s.addedEnergySum, addedEnergy);
    if (inputEnergy > 0.0 && std::isfinite(inputEnergy)) atomicAdd(s.inputEnergySum, inputEnergy);
}

void startExciter(DspState& state, const EngineConfig& config, const StageStart& start) {
    ExciterState& s = state.exciter;
    const ExciterParams& p = config.exciter;
    clearBiquadState(s.highpass);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    const int32_t mode = designExciter(s, p, start.sampleRate);
    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (p.enabled) {
        poco_information(log, Poco::format("VantorelEngine: Aural Exciter active, HP=%.0f Hz, drive=%.2f, mix=%.1f dB, "
                                           "mode=%s",
                                           p.freq, p.drive, p.mix_db, std::string(modeText(mode))));
    } else {
        poco_information(log, std::string("VantorelEngine: Aural Exciter disabled"));
    }
}

void serviceExciterRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.exciter.clearMemories.takeOnResume(state.stageRun[kFadeExciter])) clearBiquadState(state.exciter.highpass);
}

namespace {

constexpr std::array kKeys{
    realKey<ExciterParams>("freq", &ExciterParams::freq, fixedLimit(1000.0), rateLimit(0.45)),
    realKey<ExciterParams>("drive", &ExciterParams::drive, 0.1, 3.0),
    realKey<ExciterParams>("mix_db", &ExciterParams::mix_db, -60.0, 0.0),
    integerKey<ExciterParams>("mode", &ExciterParams::mode, 0, 2),
};

// Design hook, while audio runs: the high-pass and the three values are recomputed; memories stay.
void exciterParamChanged(const StageSetter& setter, int) {
    designExciter(setter.state.exciter, setter.config.exciter, setter.sampleRate);
}

} // namespace

std::span<const ParamKey<ExciterParams>> exciterParamKeys() noexcept { return kKeys; }

void applyExciterParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<ExciterParams>* entry = findParamKey(exciterParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.exciter, *entry, value, setter.sampleRate);
    if (setter.running) exciterParamChanged(setter, entry->effect);
}

void exciterSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.exciter.clearMemories.post();
}

} // namespace vantorel
