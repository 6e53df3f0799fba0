#include "engines/stages/BassMono.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"
#include "engines/dsp/DspBlocks.h"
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

void bassMonoStage(DspState& state, const EngineConfig&, const StageBlock& block) noexcept {
    BassMonoState& s = state.bassmono;
    if (relaxedLoad(s.enabledMirror) == 0 || block.channels < 2 || block.samples == nullptr) return;
    const Biquad::Coefficients first = s.highpass[0].coefficients();
    const Biquad::Coefficients second = s.highpass[1].coefficients();
    const bool both = relaxedLoad(s.sectionCount) > 1;
    // Only the side signal is filtered, so only the first channel's memories are used.
    double z1a = s.highpass[0].z1[0], z2a = s.highpass[0].z2[0];
    double z1b = s.highpass[1].z1[0], z2b = s.highpass[1].z2[0];
    const uint32_t channels = block.channels;
    for (uint32_t f = 0; f < block.frames; ++f) {
        float* frame = block.samples + std::size_t(f) * channels;
        const float side = (frame[0] - frame[1]) * 0.5f;
        float h = static_cast<float>(Biquad::run(first, side, z1a, z2a));
        if (both) h = static_cast<float>(Biquad::run(second, h, z1b, z2b));
        const float mid = (frame[0] + frame[1]) * 0.5f;
        frame[0] = mid + h;
        frame[1] = mid - h;
    }
    // One non-finite sample would otherwise keep the side, and with it both channels, non-finite for good.
    if (!std::isfinite(z1a) || !std::isfinite(z2a) || !std::isfinite(z1b) || !std::isfinite(z2b)) {
        z1a = z2a = z1b = z2b = 0.0;
    }
    s.highpass[0].z1[0] = z1a;
    s.highpass[0].z2[0] = z2a;
    s.highpass[1].z1[0] = z1b;
    s.highpass[1].z2[0] = z2b;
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
