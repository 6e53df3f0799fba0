#include "engines/stages/BassMono.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"
#include "engines/dsp/DspBlocks.h"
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

void clearSections(BassMonoState& s) noexcept {
    for (Biquad& section : s.highpass) clearBiquadState(section);
}

} // namespace

int32_t designBassMono(BassMonoState& s, const BassMonoParams& params, double sampleRate) noexcept {
    const int32_t sections = std::clamp(relaxedLoad(params.order), int32_t{1}, int32_t{2});
    const double freq = relaxedLoad(params.freq);
    designHighpass(s.highpass[0], sampleRate, freq, kSectionQ);
    if (sections == 2) {
        designHighpass(s.highpass[1], sampleRate, freq, kSectionQ);
    } else {
        setBiquadIdentity(s.highpass[1]);
    }
    return sections;
}

namespace {

// A second-order section (transposed direct form II: state z1, z2) stepped four samples at a time. The
// plain recursion waits on its previous output at every sample; written as a state-space system over four
// samples, the state after four samples depends on the state before them through A^4 alone, and the four
// outputs follow from that state and the inputs without waiting on each other. Same filter, same state;
// only the rounding of the sums differs.
//   state s = (z1, z2):  s' = A s + B x,  y = z1 + b0 x,  A = [[-a1, 1], [-a2, 0]],  B = (b1 - a1 b0, b2 - a2 b0)
// Vector types of the compiler (plain pairs of SSE2 registers on the baseline, one AVX register where the
// clone for newer machines runs).
typedef double Four __attribute__((vector_size(32)));
typedef double Two __attribute__((vector_size(16)));

struct FourStep {
    Four fromZ1, fromZ2;   // first row of A^n (n = 0..3): what the state gives output n
    Four fromInput[4];     // the impulse response, delayed by j: what input j gives output n (0 for n < j)
    Two carryZ1, carryZ2;  // the columns of A^4
    Two toState[4];        // A^(3-j) B: what input j leaves in the state four samples on
};

FourStep fourStep(const Biquad::Coefficients& k) noexcept {
    using M = std::array<std::array<double, 2>, 2>;
    const M a{{{-k.a1, 1.0}, {-k.a2, 0.0}}};
    const std::array<double, 2> b{k.b1 - k.a1 * k.b0, k.b2 - k.a2 * k.b0};
    const auto times = [](const M& x, const M& y) {
        M out{};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) out[i][j] = x[i][0] * y[0][j] + x[i][1] * y[1][j];
        return out;
    };
    std::array<M, 5> power{};
    power[0] = M{{{1.0, 0.0}, {0.0, 1.0}}};
    for (int n = 1; n <= 4; ++n) power[n] = times(a, power[n - 1]);
    const auto timesB = [&b](const M& p) { return std::array<double, 2>{p[0][0] * b[0] + p[0][1] * b[1], p[1][0] * b[0] + p[1][1] * b[1]}; };
    double response[4];
    response[0] = k.b0;
    for (int n = 1; n < 4; ++n) response[n] = timesB(power[n - 1])[0];

    FourStep step{};
    for (int n = 0; n < 4; ++n) {
        step.fromZ1[n] = power[n][0][0];
        step.fromZ2[n] = power[n][0][1];
        for (int j = 0; j < 4; ++j) step.fromInput[j][n] = n >= j ? response[n - j] : 0.0;
        const auto in = timesB(power[3 - n]);
        step.toState[n] = Two{in[0], in[1]};
    }
    step.carryZ1 = Two{power[4][0][0], power[4][1][0]};
    step.carryZ2 = Two{power[4][0][1], power[4][1][1]};
    return step;
}

// Four samples through one section; the output is taken in single precision, as the stage hands it on.
inline void runFour(const FourStep& s, const float (&x)[4], float (&y)[4], Two& z) noexcept {
    const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    const Four out = s.fromInput[0] * x0 + s.fromInput[1] * x1 + s.fromInput[2] * x2 + s.fromInput[3] * x3 +
                     s.fromZ1 * z[0] + s.fromZ2 * z[1];
    for (int n = 0; n < 4; ++n) y[n] = static_cast<float>(out[n]);
    const Two fromInputs = s.toState[0] * x0 + s.toState[1] * x1 + s.toState[2] * x2 + s.toState[3] * x3;
    z = fromInputs + s.carryZ1 * z[0] + s.carryZ2 * z[1];
}

struct SideFilter {
    FourStep first, second;
    Biquad::Coefficients firstPlain, secondPlain;
    bool both;
};

// Channels 0 and 1 of each frame: the side loses its bass through one or two sections; everything else of
// the frame stays. `Stride` is the frame stride when known at compile time (the common stereo stream).
template <uint32_t Stride>
VANTOREL_TARGET_CLONES void
monoBass(const SideFilter& filter, float* samples, uint32_t frames, uint32_t channels, double (&z)[4]) noexcept {
    const std::size_t stride = Stride != 0 ? Stride : channels;
    Two first{z[0], z[1]}, second{z[2], z[3]};
    const uint32_t whole = frames / 4 * 4;
    for (uint32_t f = 0; f < whole; f += 4) {
        float side[4], h[4];
        for (int n = 0; n < 4; ++n) {
            const float* frame = samples + (f + n) * stride;
            side[n] = (frame[0] - frame[1]) * 0.5f;
        }
        runFour(filter.first, side, h, first);
        if (filter.both) {
            const float (&once)[4] = h;
            float twice[4];
            runFour(filter.second, once, twice, second);
            for (int n = 0; n < 4; ++n) h[n] = twice[n];
        }
        for (int n = 0; n < 4; ++n) {
            float* frame = samples + (f + n) * stride;
            const float mid = (frame[0] + frame[1]) * 0.5f;
            frame[0] = mid + h[n];
            frame[1] = mid - h[n];
        }
    }
    double z1a = first[0], z2a = first[1], z1b = second[0], z2b = second[1];
    for (uint32_t f = whole; f < frames; ++f) {
        float* frame = samples + f * stride;
        const float side = (frame[0] - frame[1]) * 0.5f;
        float h = static_cast<float>(Biquad::run(filter.firstPlain, side, z1a, z2a));
        if (filter.both) h = static_cast<float>(Biquad::run(filter.secondPlain, h, z1b, z2b));
        const float mid = (frame[0] + frame[1]) * 0.5f;
        frame[0] = mid + h;
        frame[1] = mid - h;
    }
    z[0] = z1a;
    z[1] = z2a;
    z[2] = z1b;
    z[3] = z2b;
}

} // namespace

void bassMonoStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    BassMonoState& s = state.bassmono;
    if (relaxedLoad(s.enabledMirror) == 0 || block.channels < 2 || block.samples == nullptr) return;
    SideFilter filter;
    filter.firstPlain = s.highpass[0].coefficients();
    filter.secondPlain = s.highpass[1].coefficients();
    filter.both = relaxedLoad(s.sectionCount) > 1;
    filter.first = fourStep(filter.firstPlain);
    if (filter.both) filter.second = fourStep(filter.secondPlain);
    // Only the side signal is filtered, so only the first channel's memories are used.
    double z[4] = {s.highpass[0].z1[0], s.highpass[0].z2[0], s.highpass[1].z1[0], s.highpass[1].z2[0]};
    if (block.channels == 2) {
        monoBass<2>(filter, block.samples, block.frames, 2, z);
    } else {
        monoBass<0>(filter, block.samples, block.frames, block.channels, z);
    }
    // One non-finite sample would otherwise keep the side, and with it both channels, non-finite for good.
    if (!std::isfinite(z[0]) || !std::isfinite(z[1]) || !std::isfinite(z[2]) || !std::isfinite(z[3])) {
        z[0] = z[1] = z[2] = z[3] = 0.0;
    }
    s.highpass[0].z1[0] = z[0];
    s.highpass[0].z2[0] = z[1];
    s.highpass[1].z1[0] = z[2];
    s.highpass[1].z2[0] = z[3];
}

void startBassMono(DspState& state, const EngineConfig& config, const StageStart& start) {
    BassMonoState& s = state.bassmono;
    const BassMonoParams& p = config.bassmono;
    clearSections(s);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    relaxedStore(s.sectionCount, designBassMono(s, p, start.sampleRate));
    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (start.channels < 2) {
        poco_information(log, std::string("VantorelEngine: Bass-Mono disabled (mono input)"));
    } else if (p.enabled) {
        const int sections = relaxedLoad(s.sectionCount);
        poco_information(log, Poco::format("VantorelEngine: Bass-Mono / Elliptical EQ active @ %.0f Hz, %d stage%s (%d dB/oct)",
                                           p.freq, sections, std::string(sections == 1 ? "" : "s"), 12 * sections));
    } else {
        poco_information(log, std::string("VantorelEngine: Bass-Mono disabled"));
    }
}

void serviceBassMonoRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.bassmono.clearMemories.take()) clearSections(state.bassmono);
}

namespace {

constexpr std::array kKeys{
    realKey<BassMonoParams>("freq", &BassMonoParams::freq, fixedLimit(20.0), rateLimit(0.45)),
    integerKey<BassMonoParams>("order", &BassMonoParams::order, 1, 2),
};

// Design hook, while audio runs: the high-pass sections are recomputed and the section count stored.
void bassMonoParamChanged(const StageSetter& setter, int) {
    BassMonoState& s = setter.state.bassmono;
    relaxedStore(s.sectionCount, designBassMono(s, setter.config.bassmono, setter.sampleRate));
}

} // namespace

std::span<const ParamKey<BassMonoParams>> bassMonoParamKeys() noexcept { return kKeys; }

void applyBassMonoParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassMonoParams>* entry = findParamKey(bassMonoParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassmono, *entry, value, setter.sampleRate);
    if (setter.running) bassMonoParamChanged(setter, entry->effect);
}

void bassMonoSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.bassmono.clearMemories.post();
}

} // namespace vantorel
