// The meters message that the browser shows about 20 times a second while it watches, and the loudness
// reset it can ask for.

#include "engines/host/VantorelEngine.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/monitor/MeterValues.h"
#include "engines/stages/Agc.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>
#include <thread>

namespace vantorel {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// Upper bound on the goniometer points sent per tick; the count the audio side stored is clamped
// to it before indexing.
constexpr int32_t kGoniometerPairs = 32;

// Which stages report their meters in this tick: a stage counts as on only while audio runs, the master
// bypass is not in force and the stage is switched on.
struct StageFlags {
    // The fields are filled by position in stageFlags' brace list, so a stage added here must take
    // the same place there.
    bool declip, dehiss, phase, delos, agc, expander, desser, natdyn, mbagc, autoeq, dyneq, stereo, truebass,
        bassmax, bassdrive, mbc, msc, glue, exciter, softclip, brickwall;
};

// `live` is false while stopped or bypassed, which makes every flag false whatever the stage's
// enabled setting says.
StageFlags stageFlags(const EngineConfig& c, bool live) {
    auto on = [live](const bool& enabled) { return live && relaxedLoad(enabled); };
    return {on(c.declip.enabled),    on(c.dehiss.enabled),   on(c.phase.enabled),  on(c.delos.enabled),
            on(c.agc.enabled),       on(c.expander.enabled), on(c.desser.enabled), on(c.natdyn.enabled),
            on(c.mbagc.enabled),     on(c.autoeq.enabled),   on(c.dyneq.enabled),  on(c.stereo.enabled),
            on(c.truebass.enabled),  on(c.bassmax.enabled),  on(c.bassdrive.enabled), on(c.mbc.enabled),
            on(c.msc.enabled),       on(c.glue.enabled),     on(c.exciter.enabled), on(c.softclip.enabled),
            on(c.brickwall.enabled)};
}

// A readout while its stage is on, else the stage's off value.
double readout(const double& value, bool on, double offValue) {
    // A stored value that is NaN or infinite is also replaced by the off value, not only a
    // switched-off stage.
    return on ? finiteOr(relaxedLoad(value), offValue) : offValue;
}

// Builds a JSON array from any iterable of doubles, in order; used for the fixed-size per-band
// arrays below.
template <typename Values>
Array::Ptr numbers(const Values& values) {
    Array::Ptr array = new Array;
    for (const double value : values) array->add(value);
    return array;
}

// A non-finite band becomes the analyser's silent level before rounding, so the array never
// carries a value JSON cannot hold.
Array::Ptr tenthDbBands(const SpectrumAnalyser::Bands& bands) {
    Array::Ptr array = new Array;
    for (const float value : bands) array->add(toTenthDb(finiteOr(value, SpectrumAnalyser::kSilentDb)));
    return array;
}

// Loudness, correlation and goniometer values are plain loads, not takes, so they are never reset
// here. The band arrays are the caller's scratch space and are overwritten either way.
void setLoudnessAndScope(Object& message, DspState& s, SpectrumAnalyser::Bands& in, SpectrumAnalyser::Bands& out,
                         bool running) {
    auto loudness = [&](const double& value) { return running ? finiteOr(relaxedLoad(value), -100.0) : -100.0; };
    message.set("in_momentary", loudness(s.inMomentary));
    message.set("in_integrated", loudness(s.inIntegrated));
    message.set("out_momentary", loudness(s.outMomentary));
    message.set("out_integrated", loudness(s.outIntegrated));
    message.set("corr_in", running ? finiteOr(relaxedLoad(s.corrIn), 0.0) : 0.0);
    message.set("corr_out", running ? finiteOr(relaxedLoad(s.corrOut), 0.0) : 0.0);

    Array::Ptr gonioL = new Array;
    Array::Ptr gonioR = new Array;
    if (running) {
        // Keeps the loop within 0 to kGoniometerPairs entries whatever count the audio side last
        // stored.
        const int32_t count = std::clamp<int32_t>(relaxedLoad(s.goniometerCount), 0, kGoniometerPairs);
        for (int32_t i = 0; i < count; ++i) {
            gonioL->add(finiteOr(relaxedLoad(s.goniometerL[i]), 0.0));
            gonioR->add(finiteOr(relaxedLoad(s.goniometerR[i]), 0.0));
        }
    }
    message.set("gonio_l", gonioL);
    message.set("gonio_r", gonioR);

    if (running) {
        s.analyser.copyBands(in, out);
    } else {
        // While stopped, both spectra are sent filled with a fixed floor rather than stale bands
        // from the last run.
        SpectrumAnalyser::fillMinus120(in);
        SpectrumAnalyser::fillMinus120(out);
    }
    message.set("spec_in_db", tenthDbBands(in));
    message.set("spec_out_db", tenthDbBands(out));
}

void setRestorationAndDynamics(Object& message, DspState& s, const StageFlags& on) {
    // The count is taken even while declip is off. Repairs counted then are dropped here, not
    // reported once the stage is switched back on.
    const int32_t repaired = atomicTake(s.declip.declipFixed, 0);
    message.set("declip_fixed", on.declip ? repaired : 0);

    std::array<double, kDehissBandCount> dehiss{};
    for (int b = 0; b < kDehissBandCount; ++b) dehiss[b] = takeGainReductionDb(s.dehiss.dehissGain[b], on.dehiss);
    message.set("dehiss_gr_db", numbers(dehiss));

    message.set("exp_gr_db", takeGainReductionDb(s.expander.expanderGain, on.expander));
    message.set("exp_sc_db", takePeakDb(s.expander.expanderLevel, on.expander));
    message.set("desser_gr_db", takeGainReductionDb(s.desser.desserGain, on.desser));
    message.set("desser_sc_db", takePeakDb(s.desser.desserLevel, on.desser));

    std::array<double, kMbagcBandCount> mbagc{};
    // mbagc trims are read in place and never reset; an off stage reports 0 dB for every band.
    for (int b = 0; b < kMbagcBandCount; ++b) mbagc[b] = readout(s.mbagc.bandGainDb[b], on.mbagc, 0.0);
    message.set("mbagc_trim_db", numbers(mbagc));

    std::array<double, kAutoeqBandCount> autoeq{};
    // The makeup is added to every band. Example: band gain 2.0 dB with makeup 1.5 dB sends 3.5
    // dB.
    const double makeup = on.autoeq ? relaxedLoad(s.autoeq.makeupDb) : 0.0;
    for (int b = 0; b < kAutoeqBandCount; ++b)
        autoeq[b] = on.autoeq ? finiteOr(relaxedLoad(s.autoeq.gainDb[b]) + makeup, 0.0) : 0.0;
    message.set("autoeq_gain_db", numbers(autoeq));

    std::array<double, kDyneqBandCount> dyneqGr{}, dyneqSc{};
    for (int b = 0; b < kDyneqBandCount; ++b) {
        dyneqGr[b] = takeGainReductionDb(s.dyneq.dyneqGain[b], on.dyneq);
        dyneqSc[b] = takePeakDb(s.dyneq.dyneqLevel[b], on.dyneq);
    }
    message.set("dyneq_gr_db", numbers(dyneqGr));
    message.set("dyneq_sc_db", numbers(dyneqSc));

    // Always sends kMbcMaxBands entries per array, whatever the number of bands in use.
    std::array<double, kMbcMaxBands> mbcGr{}, mbcSc{};
    for (int b = 0; b < kMbcMaxBands; ++b) {
        mbcGr[b] = takeGainReductionDb(s.mbc.mbcGain[b], on.mbc);
        mbcSc[b] = takePeakDb(s.mbc.mbcLevel[b], on.mbc);
    }
    message.set("mbc_gr_db", numbers(mbcGr));
    message.set("mbc_sc_db", numbers(mbcSc));

    message.set("msc_gr_m_db", takeGainReductionDb(s.msc.mscMidGain, on.msc));
    message.set("msc_gr_s_db", takeGainReductionDb(s.msc.mscSideGain, on.msc));
    message.set("msc_sc_m_db", takePeakDb(s.msc.mscMidLevel, on.msc));
    message.set("msc_sc_s_db", takePeakDb(s.msc.mscSideLevel, on.msc));
    message.set("glue_gr_db", takeGainReductionDb(s.glue.glueGain, on.glue));
    message.set("glue_sc_db", takePeakDb(s.glue.glueLevel, on.glue));
}

void setEnhancers(Object& message, DspState& s, const StageFlags& on) {
    // All four extremes are taken every tick, so an off phase stage does not leave an old output
    // peak behind.
    const float inMax = atomicTake(s.phase.inMax, 0.0f);
    const float inMin = atomicTake(s.phase.inMin, 0.0f);
    const float outMax = atomicTake(s.phase.outMax, 0.0f);
    const float outMin = atomicTake(s.phase.outMin, 0.0f);
    message.set("phase_in_pos_db", magnitudeDb(inMax));
    message.set("phase_in_neg_db", magnitudeDb(inMin));
    // With the phase stage off, the output readings repeat the input's extremes. magnitudeDb turns
    // the negative minimum into its size.
    message.set("phase_out_pos_db", magnitudeDb(on.phase ? outMax : inMax));
    message.set("phase_out_neg_db", magnitudeDb(on.phase ? outMin : inMin));

    message.set("exciter_harm_db", takeEnergyRatioDb(s.exciter.addedEnergySum, s.exciter.inputEnergySum, on.exciter));

    // The bandwidth edge the analyser found is sent even while delos is off; only the edge in use
    // depends on the stage.
    message.set("delos_edge_hz", finiteOr(s.analyser.bandwidthEdge(), 0.0));
    // Besides the stage being on, its own active flag must be nonzero before the edge in use is
    // shown.
    const bool delosWorking = on.delos && relaxedLoad(s.delos.active) != 0;
    message.set("delos_used_hz", delosWorking ? finiteOr(relaxedLoad(s.delos.edgeInUseHz), 0.0) : 0.0);
    message.set("delos_add_db", takeEnergyRatioDb(s.delos.addedEnergySum, s.delos.sourceEnergySum, on.delos));

    std::array<double, 3> natdyn{};
    for (int b = 0; b < 3; ++b) natdyn[b] = readout(s.natdynBoostDb[b], on.natdyn, 0.0);
    message.set("natdyn_boost_db", numbers(natdyn));

    message.set("truebass_hz", readout(s.truebassF0, on.truebass, 0.0));
    message.set("truebass_conf", readout(s.truebassConf, on.truebass, 0.0));
    message.set("truebass_add_db", readout(s.truebassAddDb, on.truebass, -100.0));
    message.set("bassmax_gr_db", readout(s.bassmaxGrDb, on.bassmax, 0.0));
    message.set("bassmax_warmth_db", readout(s.warmthDb, on.bassmax, -100.0));

    message.set("bass_harm_db",
                takeEnergyRatioDb(s.bassdrive.harmonicsEnergySum, s.bassdrive.bassEnergySum, on.bassdrive));
    const float bass = atomicTake(s.bassdrive.bassPeak, 0.0f);
    const float driven = atomicTake(s.bassdrive.drivenBassPeak, 0.0f);
    const bool bassHeard = on.bassdrive && bass > 1e-9f;
    // Saturation is the drop from bass peak to driven peak. Example: bass 0.5 (-6.02 dB), driven
    // 0.25 (-12.04 dB) gives 6.02 dB; a driven peak at or above the bass peak gives 0.
    message.set("bass_sat_db",
                bassHeard && driven > 1e-9f && driven < bass ? linearToDb(bass) - linearToDb(driven) : 0.0);
    message.set("bass_low_db", bassHeard ? linearToDb(bass) : -100.0);

    message.set("se_effective_width", readout(s.stereo.effectiveWidth, on.stereo, 1.0));
}

void setTailAndPeaks(Object& message, DspState& s, const StageFlags& on) {
    const float clipIn = atomicTake(s.softclip.softclipInPeak, 0.0f);
    const float clipOut = atomicTake(s.softclip.softclipOutPeak, 0.0f);
    message.set("sc_peak_in_db", on.softclip && clipIn > 1e-9f ? linearToDb(clipIn) : -100.0);
    message.set("sc_peak_out_db", on.softclip && clipOut > 1e-9f ? linearToDb(clipOut) : -100.0);
    // Example: in 1.0 (0 dB), out 0.5 (-6.02 dB) gives 6.02 dB of reduction; an output not below
    // the input reports 0.
    message.set("sc_reduction_db",
                on.softclip && clipIn > clipOut && clipOut > 1e-9f ? linearToDb(clipIn) - linearToDb(clipOut) : 0.0);

    message.set("bwl_gr_db", takeGainReductionDb(s.brickwall.brickwallGain, on.brickwall));
    // The true-peak reading is reported with `on` forced true, so it appears even while the
    // limiter is off or bypassed.
    message.set("bwl_peak_tp_db", takePeakDb(s.brickwall.brickwallPeak, true));

    // Channel peaks are reported with `on` forced true, regardless of the running or bypass state.
    message.set("in_peak_db_l", takePeakDb(s.inPeak[0], true));
    message.set("in_peak_db_r", takePeakDb(s.inPeak[1], true));
    message.set("out_peak_db_l", takePeakDb(s.outPeak[0], true));
    message.set("out_peak_db_r", takePeakDb(s.outPeak[1], true));

    // Samples held at full scale since the last tick: a peak meter reads 0 dBFS for them as for a clean
    // full-scale peak.
    const int64_t held = s.heldAtFullScale.load(std::memory_order_relaxed);
    // Reports only the increase since the last tick. Example: counter 1500, last seen 1200 gives
    // 300. A counter that went below the last seen value reports 0, and that value becomes the new
    // base.
    message.set("out_held_samples", std::max<int64_t>(held - s.monitor.heldSeenByTick, 0));
    s.monitor.heldSeenByTick = held;
}

} // namespace

// Runs on the analyser thread. Nothing is sent unless a broadcaster is installed and, when a
// client check is set, it reports a watcher.
void VantorelEngine::metersTick() noexcept {
    try {
        // Held shared for the whole tick: the service may install the client link while it runs.
        std::shared_lock<std::shared_mutex> link(clientLinkMutex);
        if (!broadcaster) return;
        // An empty hasClients function does not stop the tick; only a set one that returns false
        // does.
        if (hasClients && !hasClients()) return;

        DspState& s = *state;
        const bool isRunning = running.load();
        const bool bypassed = bypassActive.load();
        // `on` decides reporting only. Take-style meters of every stage are still reset by the
        // helpers below.
        const StageFlags on = stageFlags(config, isRunning && !bypassed);

        Object message;
        message.set("type", std::string("vantorel.meters.tick"));
        SpectrumAnalyser::Bands inBands{}, outBands{};
        setLoudnessAndScope(message, s, inBands, outBands, isRunning);

        const AgcMeterReadout agc = readAgcMeters(s, on.agc);
        const double trim = finiteOr(agc.trimDb, 0.0);
        message.set("agc_trim_db", trim);
        message.set("agc_boost_db", finiteOr(agc.boostDb, 0.0));
        const double inMomentary = isRunning ? finiteOr(relaxedLoad(s.inMomentary), -100.0) : -100.0;
        // With AGC on, the input momentary loudness is shown after the trim. Example: -23 LUFS
        // with a +3 dB trim sends -20. A reading at -99 or lower, the no-level value, is sent
        // unchanged.
        message.set("agc_momentary", on.agc && inMomentary > -99.0 ? inMomentary + trim : inMomentary);

        setRestorationAndDynamics(message, s, on);
        setEnhancers(message, s, on);
        setTailAndPeaks(message, s, on);

        message.set("sample_rate", relaxedLoad(config.sampleRate));
        message.set("channels", relaxedLoad(config.channels));
        message.set("format", std::string("float32"));
        message.set("exclusive", relaxedLoad(config.exclusive));
        message.set("buffer_frames", relaxedLoad(s.streamFrames));
        message.set("asrc_active", isAsrcActive());
        message.set("asrc_drift_ppm", asrcDriftPpm());
        message.set("asrc_fill_pct", asrcFillPct());

        std::ostringstream text;
        message.stringify(text);
        // A dedicated meters broadcaster, when installed, takes the message in place of the
        // general broadcaster.
        if (metersBroadcaster) {
            metersBroadcaster(text.str());
        } else {
            broadcaster(text.str());
        }
    } catch (...) {
        // A lost tick is only a gap in the display; the next one starts afresh.
    }
}

void VantorelEngine::resetLoudness() {
    Poco::Logger& log = Poco::Logger::get("vantorel.engine");
    // Only a start or a stop holds the engine mutex for long, and each of them begins the loudness
    // measurements afresh (or ends them): a reset that cannot have the mutex in time is done by that very
    // start, so it gives up rather than wait out a restart of a lost JACK server.
    std::unique_lock<std::mutex> lock(engineMutex, std::defer_lock);
    // Polls every 2 ms until kLoudnessResetLockWait has passed, instead of blocking on the mutex.
    const auto until = std::chrono::steady_clock::now() + kLoudnessResetLockWait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            poco_information(log, "loudness reset requested while the engine is being started or stopped -- the "
                                  "start measures afresh");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Checked only after the mutex is held, so a start or stop cannot change the answer while the
    // reset runs.
    if (!running.load()) {
        poco_information(log, "loudness reset requested while stopped -- nothing to do");
        return;
    }
    DspState& s = *state;
    // On failure, renewLoudnessPair leaves the current measurement states in use, and the leveller
    // is not restarted.
    if (!s.renewLoudnessPair(relaxedLoad(config.channels), relaxedLoad(config.sampleRate))) {
        poco_error(log, "loudness reset: ebur128_init failed -- keeping the old states");
        return;
    }
    // The leveller steers by the output loudness it has just lost: it starts again from 0 dB.
    restartLeveller(s, running.load());
    poco_information(log, "loudness measurement reset (momentary + integrated)");
}

} // namespace vantorel
