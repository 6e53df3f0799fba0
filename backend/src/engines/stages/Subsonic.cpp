#include "engines/stages/Subsonic.h"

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

namespace {

// 1 / (2Q) of the two sections of a fourth-order Butterworth low-pass (Q 0.5412 and 1.3066).
constexpr double kLowpassDamping[2] = {0.9238728750923872, 0.3826725853359865};

void clearLowpass(SubsonicState& s) noexcept {
    for (Biquad& section : s.lowpass) clearBiquadState(section);
}

void clearAll(SubsonicState& s) noexcept {
    clearBiquadState(s.highpass);
    clearLowpass(s);
}

// The high-pass as the mirror says: designed from the record while the stage is on, identity otherwise.
void designSubsonicHighpass(SubsonicState& s, const SubsonicParams& p, double rate, bool on) noexcept {
    if (on) {
        designHighpass(s.highpass, rate, relaxedLoad(p.freq), relaxedLoad(p.q));
    } else {
        setBiquadIdentity(s.highpass);
    }
}

} // namespace

void designBandpassLp(std::array<Biquad, 2>& lowpass, const SubsonicParams& p, double rate) noexcept {
    if (!relaxedLoad(p.enabled) || !relaxedLoad(p.lp_enabled)) {
        for (Biquad& section : lowpass) setBiquadIdentity(section);
        return;
    }
    // Never above 20 kHz, and never so close to Nyquist that the bilinear warp folds the corner.
    const double limit = std::min(0.45 * rate, 20000.0);
    const double requested = relaxedLoad(p.lp_freq);
    double fc = requested > limit ? limit : std::max(requested, 8000.0);
    fc = std::clamp(fc, 10.0, 0.49 * rate);
    const double w0 = 2.0 * std::numbers::pi * fc / rate;
    const double cosW = std::cos(w0);
    const double sinW = std::sin(w0);
    for (int i = 0; i < 2; ++i) {
        const double a0 = 1.0 + kLowpassDamping[i] * sinW;
        Biquad& section = lowpass[i];
        relaxedStore(section.b0, (1.0 - cosW) / 2.0 / a0);
        relaxedStore(section.b1, (1.0 - cosW) / a0);
        relaxedStore(section.b2, (1.0 - cosW) / 2.0 / a0);
        relaxedStore(section.a1, -2.0 * cosW / a0);
        relaxedStore(section.a2, (1.0 - kLowpassDamping[i] * sinW) / a0);
    }
}

void startSubsonic(DspState& state, const EngineConfig& config, const StageStart& start) {
    SubsonicState& s = state.subsonic;
    const SubsonicParams& p = config.subsonic;
    clearBiquadState(s.highpass);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    designSubsonicHighpass(s, p, start.sampleRate, p.enabled);
    Poco::Logger& log = start.logger;
    if (log.information()) {
        if (p.enabled) {
            poco_information(log, Poco::format("VantorelEngine: subsonic HP active @ %.1f Hz, Q=%.3f (12 dB/oct)",
                                               p.freq, p.q));
        } else {
            poco_information(log, std::string("VantorelEngine: subsonic HP disabled (identity)"));
        }
    }
    clearLowpass(s);
    designBandpassLp(s.lowpass, p, start.sampleRate);
    s.clearMemories.discard();
    s.clearLowpass.discard();
    if (p.enabled && p.lp_enabled && log.information()) {
        poco_information(log, Poco::format("VantorelEngine: bandpass LP active @ %.0f Hz (24 dB/oct)", p.lp_freq));
    }
}

void serviceSubsonicRequests(DspState& state, const EngineConfig&) noexcept {
    SubsonicState& s = state.subsonic;
    if (s.clearMemories.take()) clearAll(s);
    if (s.clearLowpass.take()) clearLowpass(s);
}

namespace {

// kLowpassUnchanged: "lp_enabled" given the value it already had (a preset or bank applying every key)
// redesigns but does not restart the low-pass, which would click for nothing.
enum SubsonicEffect { kHighpass, kLowpass, kLowpassSwitch, kLowpassUnchanged };

constexpr std::array kKeys{
    realKey<SubsonicParams>("freq", &SubsonicParams::freq, fixedLimit(5.0), rateLimit(0.45), kHighpass),
    realKey<SubsonicParams>("q", &SubsonicParams::q, 0.1, 5.0, kHighpass),
    realKey<SubsonicParams>("lp_freq", &SubsonicParams::lp_freq, 8000.0, 20000.0, kLowpass),
    switchKey<SubsonicParams>("lp_enabled", &SubsonicParams::lp_enabled, kLowpassSwitch),
};

// Design hook, while audio runs: the high-pass (only while the stage is on) or the band-limiting
// low-pass is recomputed from the record; a low-pass switch also restarts the low-pass memories.
void subsonicParamChanged(const StageSetter& setter, int effect) {
    SubsonicState& s = setter.state.subsonic;
    const SubsonicParams& p = setter.config.subsonic;
    switch (effect) {
    case kHighpass:
        if (relaxedLoad(s.enabledMirror) != 0) designSubsonicHighpass(s, p, setter.sampleRate, true);
        break;
    case kLowpassSwitch:
        // The memories belong to the audio thread: it clears them before its next block.
        s.clearLowpass.post();
        designBandpassLp(s.lowpass, p, setter.sampleRate);
        break;
    case kLowpassUnchanged:
        designBandpassLp(s.lowpass, p, setter.sampleRate);
        break;
    default:
        designBandpassLp(s.lowpass, p, setter.sampleRate);
        break;
    }
}

// Design hook of the stage switch, while audio runs: the high-pass follows the switch and the low-pass
// is recomputed (identity unless the stage and its low-pass are both on).
void subsonicRedesignForSwitch(const StageSetter& setter, bool on) {
    SubsonicState& s = setter.state.subsonic;
    designSubsonicHighpass(s, setter.config.subsonic, setter.sampleRate, on);
    designBandpassLp(s.lowpass, setter.config.subsonic, setter.sampleRate);
}

} // namespace

std::span<const ParamKey<SubsonicParams>> subsonicParamKeys() noexcept { return kKeys; }

void applySubsonicParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<SubsonicParams>* entry = findParamKey(subsonicParamKeys(), key);
    if (entry == nullptr) return;
    const bool lowpassBefore = setter.config.subsonic.lp_enabled;
    storeParam(setter.config.subsonic, *entry, value, setter.sampleRate);
    if (!setter.running) return;
    const bool unchanged = entry->effect == kLowpassSwitch && setter.config.subsonic.lp_enabled == lowpassBefore;
    subsonicParamChanged(setter, unchanged ? kLowpassUnchanged : entry->effect);
}

void subsonicSwitched(const StageSetter& setter, bool on) {
    if (!setter.running) return;
    subsonicRedesignForSwitch(setter, on);
    if (!on) setter.state.subsonic.clearMemories.post();
}

} // namespace vantorel
