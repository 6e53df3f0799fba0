#include "engines/stages/Dehum.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

namespace vantorel {

int32_t designDehum(std::array<Biquad, 4>& notch, double freq, double q, int32_t harmonics, double rate,
                    bool on) noexcept {
    if (!on) {
        for (Biquad& section : notch) setBiquadIdentity(section);
        return 0;
    }
    const int32_t count = std::clamp(harmonics + 1, int32_t{1}, int32_t{4});
    const double limit = 0.49 * rate;
    const double k = 0.5 / std::max(q, 0.001);
    for (int32_t m = 1; m <= 4; ++m) {
        Biquad& section = notch[m - 1];
        const double centre = m * freq;
        // A notch at or past the top of the band would fold back: it stays out of the cascade.
        if (m > count || !(centre < limit)) {
            setBiquadIdentity(section);
            continue;
        }
        const double w0 = 2.0 * std::numbers::pi * std::max(centre, 10.0) / rate;
        const double a0 = 1.0 + k * std::sin(w0);
        const double b1 = -2.0 * std::cos(w0) / a0;
        relaxedStore(section.b0, 1.0 / a0);
        relaxedStore(section.b1, b1);
        relaxedStore(section.b2, 1.0 / a0);
        relaxedStore(section.a1, b1);
        relaxedStore(section.a2, (1.0 - k * std::sin(w0)) / a0);
    }
    return count;
}

namespace {

int32_t designFromRecord(DehumState& s, const DehumParams& p, double rate, bool on) noexcept {
    return designDehum(s.notch, relaxedLoad(p.freq), relaxedLoad(p.q), relaxedLoad(p.harmonics), rate, on);
}

} // namespace

void startDehum(DspState& state, const EngineConfig& config, const StageStart& start) {
    DehumState& s = state.dehum;
    const DehumParams& p = config.dehum;
    for (Biquad& section : s.notch) clearBiquadState(section);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    relaxedStore(s.sectionCount, designFromRecord(s, p, start.sampleRate, p.enabled));
    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (!p.enabled) {
        poco_information(log, std::string("VantorelEngine: De-Hummer disabled (identity)"));
        return;
    }
    const int sections = relaxedLoad(s.sectionCount);
    const int harmonics = p.harmonics;
    poco_information(log, Poco::format("VantorelEngine: De-Hummer active @ %.1f Hz, Q=%.1f, %d stage%s (fund + %d harmonic%s)",
                                       p.freq, p.q, sections, std::string(sections == 1 ? "" : "s"), harmonics,
                                       std::string(harmonics == 1 ? "" : "s")));
}

// The notches' memories are never cleared while audio runs (a redesign keeps them, and so does the
// switch): nothing is ever posted.
void serviceDehumRequests(DspState&, const EngineConfig&) noexcept {}

namespace {

constexpr std::array kKeys{
    realKey<DehumParams>("freq", &DehumParams::freq, fixedLimit(30.0), rateLimit(0.45)),
    realKey<DehumParams>("q", &DehumParams::q, 1.0, 100.0),
    integerKey<DehumParams>("harmonics", &DehumParams::harmonics, 0, 3),
};

// Design hook, while audio runs: the notch cascade is recomputed with the mirror as its switch and the
// section count stored; memories stay.
void dehumParamChanged(const StageSetter& setter, int) {
    DehumState& s = setter.state.dehum;
    const bool on = relaxedLoad(s.enabledMirror) != 0;
    relaxedStore(s.sectionCount, designFromRecord(s, setter.config.dehum, setter.sampleRate, on));
}

// Design hook of the stage switch, while audio runs: the cascade follows the new switch state.
void dehumRedesignForSwitch(const StageSetter& setter, bool on) {
    DehumState& s = setter.state.dehum;
    relaxedStore(s.sectionCount, designFromRecord(s, setter.config.dehum, setter.sampleRate, on));
}

} // namespace

std::span<const ParamKey<DehumParams>> dehumParamKeys() noexcept { return kKeys; }

void applyDehumParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<DehumParams>* entry = findParamKey(dehumParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.dehum, *entry, value, setter.sampleRate);
    if (setter.running) dehumParamChanged(setter, entry->effect);
}

void dehumSwitched(const StageSetter& setter, bool on) {
    if (setter.running) dehumRedesignForSwitch(setter, on);
}

} // namespace vantorel
