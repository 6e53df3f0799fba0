#include "engines/stages/Stereo.h"

#include "engines/dsp/TargetClones.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamLock.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace vantorel {

namespace {

// Below this mean power per channel (about -60 dBFS) the correlation says nothing: the static width holds.
constexpr double kQuietPower = 1e-6;
constexpr double kNarrowingSeconds = 0.025;
constexpr double kWideningSeconds = 0.25;

// The block's sums of L², R² and L x R. The mid and side powers follow from them:
//   sum ((L + R) / 2)² = (LL + RR + 2 LR) / 4,  sum ((L - R) / 2)² = (LL + RR - 2 LR) / 4.
struct BlockSums {
    double ll = 0.0, rr = 0.0, lr = 0.0;
};

typedef double Four __attribute__((vector_size(32)));
typedef long long FourIndices __attribute__((vector_size(32)));
typedef float FourFloats __attribute__((vector_size(16), aligned(4), may_alias));

// The common stereo stream, read as it lies, four samples (two frames) at a time in double: the squares
// build up (L², R², L², R²), the products with the pair-swapped samples (L R, R L, L R, R L), so no
// sample has to be moved to another frame's place. Eight frames per step into four sets of sums, so that
// no sum waits on its own last addition.
VANTOREL_TARGET_CLONES BlockSums stereoBlockSums(const float* samples, uint32_t frames) noexcept {
    Four squares[4] = {}, products[4] = {};
    const uint32_t whole = frames / 8 * 8;
    for (uint32_t f = 0; f < whole; f += 8) {
        for (int k = 0; k < 4; ++k) {
            const Four v = __builtin_convertvector(*reinterpret_cast<const FourFloats*>(samples + 2 * f + 4 * k), Four);
            squares[k] += v * v;
            products[k] += v * __builtin_shuffle(v, FourIndices{1, 0, 3, 2});
        }
    }
    const Four square = (squares[0] + squares[1]) + (squares[2] + squares[3]);
    const Four product = (products[0] + products[1]) + (products[2] + products[3]);
    BlockSums sums{square[0] + square[2], square[1] + square[3], product[0] + product[2]};
    for (uint32_t f = whole; f < frames; ++f) {
        const double l = samples[2 * f], r = samples[2 * f + 1];
        sums.ll += l * l;
        sums.rr += r * r;
        sums.lr += l * r;
    }
    return sums;
}

// Channels 0 and 1 of a stream with more channels.
BlockSums blockSums(const float* samples, uint32_t frames, uint32_t channels) noexcept {
    BlockSums sums;
    for (uint32_t f = 0; f < frames; ++f) {
        const double l = samples[std::size_t(f) * channels], r = samples[std::size_t(f) * channels + 1];
        sums.ll += l * l;
        sums.rr += r * r;
        sums.lr += l * r;
    }
    return sums;
}

// The correlation-steered target of one block; quiet blocks (and blocks whose sums are not finite) keep
// the static width.
double dynamicTarget(const StereoState& s, const float* samples, uint32_t frames, uint32_t channels,
                     double width) noexcept {
    const BlockSums sums = channels == 2 ? stereoBlockSums(samples, frames) : blockSums(samples, frames, channels);
    const double sumLL = sums.ll, sumRR = sums.rr, sumLR = sums.lr;
    if (!(0.5 / frames * (sumLL + sumRR) > kQuietPower)) return width;

    const double maxWidth = relaxedLoad(s.maxWidth);
    const double minCorr = relaxedLoad(s.minCorr);
    double h = width;
    const double t = std::sqrt(sumLL * sumRR);
    const double c = t > 1e-20 ? std::clamp(sumLR / t, -1.0, 1.0) : 1.0;
    // Highly correlated, narrow material is widened toward max_width.
    if (c > 0.7 || t <= 1e-20) {
        const double midPower = (sumLL + sumRR + 2.0 * sumLR) * 0.25;
        const double sidePower = std::max((sumLL + sumRR - 2.0 * sumLR) * 0.25, 0.0);
        const double d = std::sqrt(sidePower / (midPower + 1e-20));
        if (d < 0.5) {
            const double dw = std::clamp((0.5 - d) * 2.857142857142857, 0.0, 1.0);
            const double u = std::clamp((c - 0.7) * 4.0, 0.0, 1.0);
            h = h + (std::max(maxWidth, h) - h) * u * dw;
        }
    }
    // As the channels decorrelate the width is pulled back to 1, and below min_corr under 1 (down to 0.7).
    if (c < minCorr + 0.2) {
        const double blend = std::clamp((c - minCorr) * 5.0, 0.0, 1.0);
        const double floor = c >= minCorr ? 1.0 : std::max(1.0 + (c - minCorr) * 0.8, 0.7);
        h = floor + blend * (h - floor);
    }
    return h;
}

// Channels 0 and 1 of each frame: mid and side, the side scaled by the frame's width. `Stride` is the
// frame stride when known at compile time (the common stereo stream, which the compiler vectorises).
template <uint32_t Stride>
VANTOREL_TARGET_CLONES void applyWidthRamp(float* samples, uint32_t frames, uint32_t channels, float start, float step) noexcept {
    const std::size_t stride = Stride != 0 ? Stride : channels;
    for (uint32_t f = 0; f < frames; ++f) {
        float* frame = samples + std::size_t(f) * stride;
        const float e = start + static_cast<float>(f) * step;
        const float mid = (frame[0] + frame[1]) * 0.5f;
        const float side = (frame[0] - frame[1]) * 0.5f * e;
        frame[0] = mid + side;
        frame[1] = mid - side;
    }
}

} // namespace

void setUnityGain(StereoState& s) noexcept { s.smoothedWidth = 1.0; }

double stereoWidth(StereoState& s, float* samples, uint32_t frames, uint32_t channels, double sampleRate) noexcept {
    const double width = relaxedLoad(s.width);
    if (samples == nullptr || frames == 0 || channels < 2) return width;

    const double target = relaxedLoad(s.dynamic) != 0 ? dynamicTarget(s, samples, frames, channels, width) : width;
    const double from = s.smoothedWidth;
    const double seconds = target < from ? kNarrowingSeconds : kWideningSeconds;
    const double keep = std::exp(-double(frames) / (seconds * std::max(sampleRate, 1.0)));
    const double to = from + (target - from) * (1.0 - keep);
    s.smoothedWidth = to;

    // The width moves sample by sample from where the last block ended to where this one ends.
    const float start = static_cast<float>(from);
    const float step = static_cast<float>((to - from) / frames);
    if (channels == 2) {
        applyWidthRamp<2>(samples, frames, 2, start, step);
    } else {
        applyWidthRamp<0>(samples, frames, channels, start, step);
    }
    return (to + from) * 0.5;
}

void stereoStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept {
    StereoState& s = state.stereo;
    double applied = 1.0;
    if (relaxedLoad(s.enabledMirror) != 0 && block.channels >= 2)
        applied = stereoWidth(s, block.samples, block.frames, block.channels, double(relaxedLoad(config.sampleRate)));
    relaxedStore(s.effectiveWidth, applied);
}

void startStereo(DspState& state, const EngineConfig& config, const StageStart& start) {
    StereoState& s = state.stereo;
    const StereoParams& p = config.stereo;
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    relaxedStore(s.width, p.width);
    relaxedStore(s.maxWidth, p.max_width);
    relaxedStore(s.minCorr, p.min_corr);
    relaxedStore(s.dynamic, uint8_t{p.dynamic});
    setUnityGain(s);
    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (start.channels < 2) {
        poco_information(log, std::string("VantorelEngine: Stereo Enhancer disabled (mono input)"));
    } else if (p.enabled) {
        poco_information(log, Poco::format("VantorelEngine: Stereo Enhancer active, width=%.2f (dynamic=%s, max=%.2f, "
                                           "min_corr=%.2f)",
                                           p.width, std::string(p.dynamic ? "true" : "false"), p.max_width,
                                           p.min_corr));
    } else {
        poco_information(log, std::string("VantorelEngine: Stereo Enhancer disabled"));
    }
}

void serviceStereoRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.stereo.widthReset.take()) relaxedStore(state.stereo.effectiveWidth, 1.0);
}

namespace {

constexpr std::array kKeys{
    realKey<StereoParams>("width", &StereoParams::width, 0.0, 2.0),
    realKey<StereoParams>("max_width", &StereoParams::max_width, 1.0, 2.0),
    realKey<StereoParams>("min_corr", &StereoParams::min_corr, 0.0, 0.8),
    nonZeroSwitchKey<StereoParams>("dynamic", &StereoParams::dynamic),
};

// While audio runs, the audio thread's copy follows the record; nothing else is recomputed.
void stereoParamChanged(const StageSetter& setter, int) {
    const StereoParams& p = setter.config.stereo;
    StereoState& s = setter.state.stereo;
    relaxedStore(s.width, p.width);
    relaxedStore(s.maxWidth, p.max_width);
    relaxedStore(s.minCorr, p.min_corr);
    relaxedStore(s.dynamic, uint8_t{p.dynamic});
}

} // namespace

std::span<const ParamKey<StereoParams>> stereoParamKeys() noexcept { return kKeys; }

void applyStereoParam(const StageSetter& setter, std::string_view key, double value) {
    if (key == "bass_mono_hz" || key == "bass_mono_enabled") {
        // Older clients still send these here. Preset applications run under a held lock and would log
        // once per stage: stay quiet then.
        Poco::Logger& log = Poco::Logger::get("vantorel.engine");
        if (!paramsHeld && log.information()) {
            poco_information(log, "stereo." + std::string(key) + " ignored -- bass-mono lives in the Bass-Mono stage");
        }
        return;
    }
    const ParamKey<StereoParams>* entry = findParamKey(stereoParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.stereo, *entry, value, setter.sampleRate);
    if (setter.running) stereoParamChanged(setter, entry->effect);
}

void stereoSwitched(const StageSetter& setter, bool on) {
    // Off puts the width readout back to 1.0 whether audio runs or not.
    if (on) return;
    if (setter.running) {
        setter.state.stereo.widthReset.post();
    } else {
        relaxedStore(setter.state.stereo.effectiveWidth, 1.0);
    }
}

} // namespace vantorel
