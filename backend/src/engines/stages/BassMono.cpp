#include "engines/stages/BassMono.h"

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

// The two sections in a row are one linear system of four memories s = (z1a, z2a, z1b, z2b) (transposed
// direct form II, a the first section, b the second):
//   s' = A s + B x,  y = C s + D x,
//   A = [[-a1a, 1, 0, 0], [-a2a, 0, 0, 0], [Bb1, 0, -a1b, 1], [Bb2, 0, -a2b, 0]],  B = (Ba1, Ba2, Bb1 b0a, Bb2 b0a),
//   C = (b0b, 0, 1, 0),  D = b0b b0a,  with Bk1 = b1k - a1k b0k, Bk2 = b2k - a2k b0k.
// Over eight frames the memories then move by A^8 alone, and the eight outputs follow from the memories
// and the inputs without waiting on each other:
//   y[n] = C A^n s + sum_{j<=n} h[n-j] x[j],  s(8) = A^8 s + sum_j A^(7-j) B x[j],  h[0] = D, h[n] = C A^(n-1) B.
// Same filter and same memories as the sections run one sample at a time; only the rounding differs (the
// one sample at a time form hands the first section's output on in single precision, this one keeps it
// in double).
using Matrix = std::array<std::array<double, 4>, 4>;
using Vector = std::array<double, 4>;

Vector times(const Matrix& a, const Vector& v) noexcept {
    Vector out{};
    for (int k = 0; k < 4; ++k) out[k] = a[k][0] * v[0] + a[k][1] * v[1] + a[k][2] * v[2] + a[k][3] * v[3];
    return out;
}

void buildSteps(SideHighpassSteps& steps, const Biquad::Coefficients& a, const Biquad::Coefficients& b) noexcept {
    const double ba1 = a.b1 - a.a1 * a.b0, ba2 = a.b2 - a.a2 * a.b0;
    const double bb1 = b.b1 - b.a1 * b.b0, bb2 = b.b2 - b.a2 * b.b0;
    const Matrix system{{{-a.a1, 1.0, 0.0, 0.0}, {-a.a2, 0.0, 0.0, 0.0}, {bb1, 0.0, -b.a1, 1.0}, {bb2, 0.0, -b.a2, 0.0}}};
    const Vector input{ba1, ba2, bb1 * a.b0, bb2 * a.b0};
    const Vector output{b.b0, 0.0, 1.0, 0.0};

    // Rows C A^n (what the memories give output n) and the impulse response.
    Vector row = output;
    double response[8];
    response[0] = b.b0 * a.b0;
    for (int n = 0; n < 8; ++n) {
        for (int i = 0; i < 4; ++i) steps.outputFromState[i][n] = row[i];
        if (n < 7) response[n + 1] = row[0] * input[0] + row[1] * input[1] + row[2] * input[2] + row[3] * input[3];
        Vector next{};
        for (int i = 0; i < 4; ++i)
            next[i] = row[0] * system[0][i] + row[1] * system[1][i] + row[2] * system[2][i] + row[3] * system[3][i];
        row = next;
    }
    for (int j = 0; j < 8; ++j)
        for (int n = 0; n < 8; ++n) steps.outputFromInput[j][n] = n >= j ? response[n - j] : 0.0;

    // A^(7-j) B for input j, from the last input backwards; the columns of A^8, one memory at a time.
    Vector carried = input;
    for (int j = 7; j >= 0; --j) {
        for (int k = 0; k < 4; ++k) steps.stateFromInput[j][k] = carried[k];
        carried = times(system, carried);
    }
    for (int i = 0; i < 4; ++i) {
        Vector column{};
        column[i] = 1.0;
        for (int n = 0; n < 8; ++n) column = times(system, column);
        for (int k = 0; k < 4; ++k) steps.stateFromState[i][k] = column[k];
    }
    steps.builtFrom = {a, b};
    steps.built = true;
}

// Vector types of the compiler: a pair of SSE2 registers on the baseline, one AVX register in the clone
// for newer machines. The tables and the side buffer are read in place as groups of four (32-byte aligned).
typedef double Four __attribute__((vector_size(32), may_alias));

inline const Four& four(const double* p) noexcept { return *reinterpret_cast<const Four*>(p); }

// Frames per pass over the block: the side of a chunk waits in a small buffer (in the first level cache)
// between the split, the filter and the recombination, each a plain loop the compiler vectorises. In one
// loop the shuffles of the split and the recombination hold up the filter's steps, which is slower.
constexpr uint32_t kChunk = 64;

// Channels 0 and 1 of each frame: the side loses its bass; everything else of the frame stays. Runs whole
// groups of eight frames and returns how many it ran. `Stride` is the frame stride when known at compile
// time (the common stereo stream).
template <uint32_t Stride>
VANTOREL_TARGET_CLONES uint32_t monoBassEights(const SideHighpassSteps& m, float* samples, uint32_t frames,
                                               uint32_t channels, double (&z)[4]) noexcept {
    const std::size_t stride = Stride != 0 ? Stride : channels;
    const uint32_t whole = frames / 8 * 8;
    double s0 = z[0], s1 = z[1], s2 = z[2], s3 = z[3];
    alignas(32) double side[kChunk];
    for (uint32_t at = 0; at < whole; at += kChunk) {
        const uint32_t count = std::min(kChunk, whole - at);
        float* chunk = samples + at * stride;
        for (uint32_t f = 0; f < count; ++f) side[f] = (chunk[f * stride] - chunk[f * stride + 1]) * 0.5f;
        for (uint32_t f = 0; f < count; f += 8) {
            // The inputs' part first: only the memories' part waits on the step before.
            const double* x = side + f;
            Four fromInputs = four(m.stateFromInput[0]) * x[0];
            for (int j = 1; j < 8; ++j) fromInputs += four(m.stateFromInput[j]) * x[j];
            Four low = four(m.outputFromInput[0]) * x[0];
            for (int j = 1; j < 4; ++j) low += four(m.outputFromInput[j]) * x[j];
            Four high = four(m.outputFromInput[0] + 4) * x[0];
            for (int j = 1; j < 8; ++j) high += four(m.outputFromInput[j] + 4) * x[j];

            low += four(m.outputFromState[0]) * s0 + four(m.outputFromState[1]) * s1 +
                   (four(m.outputFromState[2]) * s2 + four(m.outputFromState[3]) * s3);
            high += four(m.outputFromState[0] + 4) * s0 + four(m.outputFromState[1] + 4) * s1 +
                    (four(m.outputFromState[2] + 4) * s2 + four(m.outputFromState[3] + 4) * s3);
            const Four next = (fromInputs + four(m.stateFromState[0]) * s0 + four(m.stateFromState[1]) * s1) +
                              (four(m.stateFromState[2]) * s2 + four(m.stateFromState[3]) * s3);
            s0 = next[0];
            s1 = next[1];
            s2 = next[2];
            s3 = next[3];
            *reinterpret_cast<Four*>(side + f) = low;
            *reinterpret_cast<Four*>(side + f + 4) = high;
        }
        for (uint32_t f = 0; f < count; ++f) {
            float* frame = chunk + f * stride;
            const float mid = (frame[0] + frame[1]) * 0.5f;
            const float h = static_cast<float>(side[f]);
            frame[0] = mid + h;
            frame[1] = mid - h;
        }
    }
    z[0] = s0;
    z[1] = s1;
    z[2] = s2;
    z[3] = s3;
    return whole;
}

// The frames after the last whole group of eight, one at a time through each section.
void monoBassTail(const Biquad::Coefficients& first, const Biquad::Coefficients& second, bool both,
                  float* samples, uint32_t from, uint32_t frames, uint32_t channels, double (&z)[4]) noexcept {
    for (uint32_t f = from; f < frames; ++f) {
        float* frame = samples + std::size_t(f) * channels;
        const float side = (frame[0] - frame[1]) * 0.5f;
        float h = static_cast<float>(Biquad::run(first, side, z[0], z[1]));
        if (both) h = static_cast<float>(Biquad::run(second, h, z[2], z[3]));
        const float mid = (frame[0] + frame[1]) * 0.5f;
        frame[0] = mid + h;
        frame[1] = mid - h;
    }
}

} // namespace

void bassMonoStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    BassMonoState& s = state.bassmono;
    if (relaxedLoad(s.enabledMirror) == 0 || block.channels < 2 || block.samples == nullptr) return;
    const bool both = relaxedLoad(s.sectionCount) > 1;
    const Biquad::Coefficients first = s.highpass[0].coefficients();
    // With one section the second is left out: its memories stay as they are.
    const Biquad::Coefficients second = both ? s.highpass[1].coefficients() : Biquad::Coefficients{1.0, 0.0, 0.0, 0.0, 0.0};
    if (!s.steps.built || s.steps.builtFrom[0] != first || s.steps.builtFrom[1] != second)
        buildSteps(s.steps, first, second);

    // Only the side signal is filtered, so only the first channel's memories are used.
    double z[4] = {s.highpass[0].z1[0], s.highpass[0].z2[0], both ? s.highpass[1].z1[0] : 0.0,
                   both ? s.highpass[1].z2[0] : 0.0};
    const uint32_t done = block.channels == 2
                              ? monoBassEights<2>(s.steps, block.samples, block.frames, 2, z)
                              : monoBassEights<0>(s.steps, block.samples, block.frames, block.channels, z);
    monoBassTail(first, second, both, block.samples, done, block.frames, block.channels, z);
    // One non-finite sample would otherwise keep the side, and with it both channels, non-finite for good,
    // and memories far beyond full scale would ring for a long time.
    const bool finite = !anyRunaway(z, 4, kLargestSignalMemory);
    if (!finite) z[0] = z[1] = z[2] = z[3] = 0.0;
    s.highpass[0].z1[0] = z[0];
    s.highpass[0].z2[0] = z[1];
    if (both || !finite) {
        s.highpass[1].z1[0] = z[2];
        s.highpass[1].z2[0] = z[3];
    }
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
