/*
 * Shapes the output's peaks with a tanh soft clipper. designSoftclip turns the record's dB
 * threshold and ceiling into linear factors and holds the knee in range, storing them relaxed so
 * the audio thread can read them mid-change. softclipBlock reads those factors once per block,
 * bends each magnitude at or above the threshold and keeps the sign, while building up in and out
 * peaks in the state. takeSoftclipMeters empties the meters into dB values, and the setter
 * redesigns only while audio runs.
 */
#include "engines/stages/Softclip.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace vantorel {

namespace {

// Below this the threshold and ceiling coincide and the tanh argument would blow up.
constexpr double kMinimumRoom = 1e-9;

} // namespace

void designSoftclip(SoftclipState& sc, const SoftclipParams& params) noexcept {
    const double threshold = dbToLinear(relaxedLoad(params.threshold_db));
    double ceiling = dbToLinear(relaxedLoad(params.ceiling_db));
    // The negated test also catches a NaN ceiling. For example, a threshold factor of 0.8 with a
    // ceiling of 0.8 or lower gives a ceiling of 0.84.
    if (!(ceiling > threshold)) ceiling = threshold * 1.05;
    relaxedStore(sc.thresholdFactor, threshold);
    relaxedStore(sc.ceilingFactor, ceiling);
    relaxedStore(sc.knee, std::clamp(relaxedLoad(params.knee), 0.1, 10.0));
}

double softclipCurve(double a, double t, double c, double knee) noexcept {
    const double room = c - t;
    // The negation also catches a NaN room, and such input comes out at the ceiling. Example: t =
    // 0.8, c = 0.9, knee = 1, a = 0.9 gives room 0.1, tanh(1) ≈ 0.7616, and a result of 0.8762.
    if (!(room > kMinimumRoom)) return c;
    return t + room * std::tanh((a - t) / room * knee);
}

void softclipBlock(SoftclipState& sc, const StageBlock& block) noexcept {
    const double t = relaxedLoad(sc.thresholdFactor);
    const double c = relaxedLoad(sc.ceilingFactor);
    const double knee = relaxedLoad(sc.knee);
    const uint32_t channels = block.channels;
    // Channels at or above the limit pass unchanged, but the frame stride stays the full channel
    // count.
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    // The peaks start from the stored values, so they keep growing across blocks until the chain
    // puts them back to 0.
    float inPeak = sc.blockInPeak;
    float outPeak = sc.blockOutPeak;
    for (uint32_t f = 0; f < block.frames; ++f) {
        float* frame = block.samples + std::size_t(f) * channels;
        for (uint32_t ch = 0; ch < processed; ++ch) {
            const float x = frame[ch];
            const float a = std::fabs(x);
            inPeak = std::max(inPeak, a);
            // A NaN magnitude fails this test and passes through unchanged. std::max keeps the old
            // peak when compared with NaN, so it stays out of both peaks.
            if (a >= t) {
                const double y = softclipCurve(a, t, c, knee);
                const float out = static_cast<float>(x < 0.0f ? -y : y);
                frame[ch] = out;
                outPeak = std::max(outPeak, std::fabs(out));
            } else {
                outPeak = std::max(outPeak, a);
            }
        }
    }
    sc.blockInPeak = inPeak;
    sc.blockOutPeak = outPeak;
}

SoftclipMeterReadout takeSoftclipMeters(SoftclipState& sc, bool on) noexcept {
    // Both meters are emptied even when the stage is off, so an off tick drops whatever had built
    // up.
    const float in = atomicTake(sc.softclipInPeak, 0.0f);
    const float out = atomicTake(sc.softclipOutPeak, 0.0f);
    SoftclipMeterReadout readout{-100.0, -100.0, 0.0};
    if (!on) return readout;
    if (in > 1e-9f) readout.peakInDb = linearToDb(in);
    if (out > 1e-9f) readout.peakOutDb = linearToDb(out);
    // Reduction is reported only when the output is audible and below the input.
    if (in > out && out > 1e-9f) readout.reductionDb = linearToDb(in) - linearToDb(out);
    return readout;
}

void startSoftclip(DspState& state, const EngineConfig& config, const StageStart& start) {
    SoftclipState& sc = state.softclip;
    const SoftclipParams& p = config.softclip;
    relaxedStore(sc.enabledMirror, uint8_t{p.enabled});
    designSoftclip(sc, p);
    relaxedStore(sc.softclipInPeak, 0.0f);
    relaxedStore(sc.softclipOutPeak, 0.0f);
    sc.blockInPeak = 0.0f;
    sc.blockOutPeak = 0.0f;
    Poco::Logger& log = start.logger;
    // Skips building the message when information logging is disabled.
    if (!log.information()) return;
    if (p.enabled) {
        poco_information(log, Poco::format("VantorelEngine: Final Soft Clipper active, threshold=%.2f dB, "
                                           "ceiling=%.2f dB, knee=%.2f (tanh)",
                                           p.threshold_db, p.ceiling_db, p.knee));
    } else {
        poco_information(log, std::string("VantorelEngine: Final Soft Clipper disabled"));
    }
}

void serviceSoftclipRequests(DspState&, const EngineConfig&) noexcept {
    // The curve keeps no memory between samples: there is nothing to reset.
}

// --- Setter -------------------------------------------------------------------------------------------------

namespace {

constexpr std::array kKeys{
    realKey<SoftclipParams>("threshold_db", &SoftclipParams::threshold_db, -24.0, 0.0),
    realKey<SoftclipParams>("ceiling_db", &SoftclipParams::ceiling_db, -24.0, 0.0),
    realKey<SoftclipParams>("knee", &SoftclipParams::knee, 0.1, 10.0),
};

// Design hook, while audio runs: threshold, ceiling and knee are recomputed.
void softclipParamChanged(const StageSetter& setter, int) {
    designSoftclip(setter.state.softclip, setter.config.softclip);
}

} // namespace

std::span<const ParamKey<SoftclipParams>> softclipParamKeys() noexcept { return kKeys; }

void applySoftclipParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<SoftclipParams>* entry = findParamKey(softclipParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.softclip, *entry, value, setter.sampleRate);
    // While stopped, only the record changes. startSoftclip designs from it when audio starts.
    if (setter.running) softclipParamChanged(setter, entry->effect);
}

void softclipSwitched(const StageSetter&, bool) {
    // The curve holds no memory: flag and mirror are all there is to switch.
}

} // namespace vantorel
