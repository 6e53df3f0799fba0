#include "engines/stages/Declip.h"

#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <array>
#include <cmath>
#include <string>

namespace vantorel {

namespace {

inline bool clipped(float x, float threshold) noexcept { return std::fabs(x) >= threshold; }

void resetAllRuns(DeclipState& s) noexcept {
    for (DeclipChannel& run : s.runs) resetDeclipChannel(run);
}

} // namespace

// A run inside the block is bridged by a straight line from the last good sample before it to the first
// good one after it. A run still open at the end of the block cannot be bridged without delaying the
// programme, so it holds the last good value until the next block brings a good sample.
uint32_t declipChannel(float* buffer, uint32_t channels, uint32_t channel, uint32_t frames, float threshold,
                       DeclipChannel& run) noexcept {
    float* s = buffer + channel;
    const std::size_t stride = channels;
    float lastGood = run.lastGood;
    uint32_t replaced = 0;
    uint32_t i = 0;
    if (run.inRun != 0) {
        while (i < frames && clipped(s[i * stride], threshold)) {
            s[i * stride] = lastGood;
            ++i;
        }
        replaced += i;
        if (i == frames) return replaced;   // still inside the run
        run.inRun = 0;
    }
    while (i < frames) {
        const float x = s[i * stride];
        if (!clipped(x, threshold)) {
            lastGood = x;
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < frames && clipped(s[j * stride], threshold)) ++j;
        if (j == frames) {
            for (uint32_t k = i; k < frames; ++k) s[k * stride] = lastGood;
            replaced += frames - i;
            run.inRun = 1;
            run.lastGood = lastGood;
            return replaced;
        }
        const uint32_t count = j - i;
        const float next = s[j * stride];
        const float step = next - lastGood;
        const float span = static_cast<float>(count + 1);
        for (uint32_t k = 0; k < count; ++k)
            s[(i + k) * stride] = lastGood + static_cast<float>(k + 1) / span * step;
        replaced += count;
        lastGood = next;
        i = j + 1;
    }
    run.lastGood = lastGood;
    return replaced;
}

void resetDeclipChannel(DeclipChannel& run) noexcept {
    run.inRun = 0;
    run.lastGood = 0.0f;
}

bool restartNonFiniteDeclipRuns(DeclipState& s) noexcept {
    for (const DeclipChannel& run : s.runs) {
        if (!std::isfinite(run.lastGood)) {
            resetAllRuns(s);
            return true;
        }
    }
    return false;
}

void startDeclip(DspState& state, const EngineConfig& config, const StageStart& start) {
    DeclipState& s = state.declip;
    const DeclipParams& p = config.declip;
    resetAllRuns(s);
    relaxedStore(s.enabledMirror, uint8_t{p.enabled});
    std::atomic_ref<int32_t>(s.declipFixed).store(0, std::memory_order_relaxed);
    s.clearRuns.discard();
    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (p.enabled) {
        poco_information(log, Poco::format("VantorelEngine: Declipper active, threshold=%.3f (linear interp, "
                                           "block-wise, zero latency)",
                                           p.threshold));
    } else {
        poco_information(log, std::string("VantorelEngine: Declipper disabled"));
    }
}

void serviceDeclipRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.declip.clearRuns.takeOnResume(state.stageRun[kFadeDeclip])) resetAllRuns(state.declip);
}

namespace {

constexpr std::array kKeys{
    realKey<DeclipParams>("threshold", &DeclipParams::threshold, 0.5, 0.999),
};

} // namespace

std::span<const ParamKey<DeclipParams>> declipParamKeys() noexcept { return kKeys; }

void applyDeclipParam(const StageSetter& setter, std::string_view key, double value) {
    // The audio thread reads the stored threshold at the start of every block: nothing to recompute.
    if (const ParamKey<DeclipParams>* entry = findParamKey(declipParamKeys(), key)) {
        storeParam(setter.config.declip, *entry, value, setter.sampleRate);
    }
}

void declipSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.declip.clearRuns.post();
}

} // namespace vantorel
