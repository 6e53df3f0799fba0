#include "engines/stages/Agc.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/frame/BlockHandler.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vantorel {

namespace {

// Longest step the leveller trusts: a longer gap means the stream stalled and the measurement is stale.
constexpr double kLongestStepS = 5.0;
// Span of steps whose gains make up the leveller's own gain in the window estimate (the short-term
// loudness integrates 3 s).
constexpr double kGainSpanS = 3.0;
constexpr double kRiseAtOnce = 2.5118864315;     // 4 dB in power
constexpr double kDeepFall = 3.9810717055;       // 6 dB in power
constexpr double kRiseHoldS = 5.0;
constexpr double kDeepFallJumpS = 8.0;
constexpr double kArrivedLu = 0.05;

// lo .. hi without the precondition of std::clamp: limits taken from a record are never trusted to be
// ordered, and the lower one wins should they cross.
inline double limit(double v, double lo, double hi) noexcept { return std::max(std::min(v, hi), lo); }

bool usableStep(double loudness, double gate, double dtS) noexcept {
    return std::isfinite(loudness) && loudness > gate && dtS > 0.0 && dtS <= kLongestStepS;
}

} // namespace

double AgcController::step(double loudness, double dtS, const AgcParams& p) noexcept {
    const double target = relaxedLoad(p.target_lufs);
    const double maxGain = relaxedLoad(p.max_gain_db);
    const double maxAtten = relaxedLoad(p.max_atten_db);
    const double tolerance = relaxedLoad(p.tolerance_lu);
    const double up = std::fabs(relaxedLoad(p.up_db_per_s));
    const double down = std::fabs(relaxedLoad(p.down_db_per_s));
    const double gate = relaxedLoad(p.gate_lufs);
    const double boostLimit = relaxedLoad(p.boost_db);
    const double boostRate = relaxedLoad(p.boost_rate);
    const double boostBelow = relaxedLoad(p.boost_below_lu);

    // Limits changed since the last step apply even when this step then holds.
    gainDb = limit(gainDb, maxAtten, maxGain);
    boostDb = limit(boostDb, 0.0, std::max(boostLimit, 0.0));
    if (!usableStep(loudness, gate, dtS)) return gainDb + boostDb;

    const double error = target - loudness;   // positive: too quiet
    bool releasing = false;
    if (boostLimit > 0.0) {
        if (error > boostBelow) {
            boostDb = std::min(boostLimit, boostDb + boostRate * dtS);
        } else if (error < 0.0 && boostDb > 0.0) {
            boostDb = std::max(boostDb - std::min(loudness - target, std::max(boostRate, down) * dtS), 0.0);
            releasing = boostDb > 0.0;
        }
    }

    if (!moving) {
        if (std::fabs(error) <= tolerance) return gainDb + boostDb;
        moving = true;
        direction = error > 0.0 ? 1 : -1;
    }
    if ((direction > 0 && error <= kArrivedLu) || (direction < 0 && error >= -kArrivedLu)) {
        moving = false;
        direction = 0;
        return gainDb + boostDb;
    }
    // The boost is taken back first; the gain waits.
    if (releasing) return gainDb + boostDb;

    const double rate = (error > 0.0 ? up : down) * dtS;
    gainDb = limit(gainDb + limit(error, -rate, rate), maxAtten, maxGain);
    return gainDb + boostDb;
}

double AgcHistory::windowLoudness(double loudness, double gain, double dtS, double windowS,
                                  double gateLufs) noexcept {
    if (dtS > 0.0 && dtS <= kLongestStepS) {
        entries[writeIndex] = Entry{gain, dtS};
        writeIndex = (writeIndex + 1) % kEntries;
        count = std::min(count + 1, kEntries);
    }
    if (!usableStep(loudness, gateLufs, dtS)) return loudness;

    // The leveller's own gain over the span the measurement covers.
    double gains = 0.0;
    double span = 0.0;
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (span >= kGainSpanS) break;
        const Entry& e = entries[(writeIndex - 1 - i + kEntries) % kEntries];
        gains += e.gainDb;
        span += e.dtS;
        ++used;
    }
    const double meanGain = used > 0 ? gains / used : 0.0;
    const double power = std::pow(10.0, (loudness - meanGain) * 0.1);   // the programme without the leveller

    if (!primed || power > averagePower * kRiseAtOnce) {
        primed = true;
        holdS = kRiseHoldS;
        averagePower = power;
    } else if (holdS > 0.0 && power > averagePower) {
        holdS -= dtS;
        averagePower = power;
    } else {
        holdS = std::max(holdS - dtS, 0.0);
        bool jumped = false;
        if (power * kDeepFall >= averagePower) {
            dropTimeS = 0.0;
            dropEnergy = 0.0;
        } else {
            dropTimeS += dtS;
            dropEnergy += power * dtS;
            if (dropTimeS >= kDeepFallJumpS) {
                averagePower = dropEnergy / dropTimeS;
                dropTimeS = 0.0;
                dropEnergy = 0.0;
                jumped = true;
            }
        }
        if (!jumped) averagePower += (power - averagePower) * (1.0 - std::exp(-dtS / std::max(windowS, 0.1)));
    }
    return 10.0 * std::log10(averagePower) + gain;
}

namespace {

constexpr std::array kKeys{
    realKey<AgcParams>("target_lufs", &AgcParams::target_lufs, -40.0, 0.0),
    realKey<AgcParams>("max_gain_db", &AgcParams::max_gain_db, 0.0, 24.0),
    realKey<AgcParams>("max_atten_db", &AgcParams::max_atten_db, -24.0, 0.0),
    realKey<AgcParams>("tolerance_lu", &AgcParams::tolerance_lu, 0.0, 6.0),
    realKey<AgcParams>("up_db_per_s", &AgcParams::up_db_per_s, 0.05, 6.0),
    realKey<AgcParams>("down_db_per_s", &AgcParams::down_db_per_s, 0.05, 12.0),
    realKey<AgcParams>("gate_lufs", &AgcParams::gate_lufs, -70.0, -20.0),
    realKey<AgcParams>("window_s", &AgcParams::window_s, 3.0, 60.0),
    realKey<AgcParams>("boost_db", &AgcParams::boost_db, 0.0, 12.0),
    realKey<AgcParams>("boost_rate", &AgcParams::boost_rate, 0.1, 6.0),
    realKey<AgcParams>("boost_below_lu", &AgcParams::boost_below_lu, 2.0, 20.0),
};

} // namespace

std::span<const ParamKey<AgcParams>> agcParamKeys() noexcept { return kKeys; }

void applyAgcParam(const StageSetter& setter, std::string_view key, double value) {
    // The leveller's next step reads the record itself: nothing to recompute.
    if (const ParamKey<AgcParams>* entry = findParamKey(agcParamKeys(), key)) {
        storeParam(setter.config.agc, *entry, value, setter.sampleRate);
    }
}

void agcSwitched(const StageSetter& setter, bool on) {
    // Off resets the leveller whether audio runs or not, so that switching it on again starts at 0 dB.
    if (on) return;
    if (setter.running) {
        setter.state.agc.resetRequest.post();
    } else {
        resetLeveller(setter.state);
    }
}

AgcMeterReadout readAgcMeters(const DspState& state, bool on) noexcept {
    if (!on) return {0.0, 0.0};
    return {relaxedLoad(state.agcGainDb), relaxedLoad(state.agcBoostDb)};
}

void resetLeveller(DspState& state) noexcept {
    state.agc.controller = AgcController{};
    AgcHistory& history = state.agc.history;
    history.writeIndex = 0;
    history.count = 0;
    history.primed = false;
    history.averagePower = 0.0;
    history.holdS = 0.0;
    history.dropTimeS = 0.0;
    history.dropEnergy = 0.0;
    // The meters tick reads these two without a lock.
    relaxedStore(state.agcGainDb, 0.0);
    relaxedStore(state.agcBoostDb, 0.0);
}

void installLevellerHooks(BlockHandlerHooks& hooks) {
    hooks.agcWindowLoudness = [](AgcHistory& history, double loudness, double gainDb, double dtS, double windowS,
                                 double gateLufs) noexcept {
        return history.windowLoudness(loudness, gainDb, dtS, windowS, gateLufs);
    };
    hooks.agcStep = [](AgcController& controller, double loudness, double dtS, const AgcParams& params) noexcept {
        return controller.step(loudness, dtS, params);
    };
}

namespace {

void resetLevellerAndSchedule(DspState& state) noexcept {
    resetLeveller(state);
    relaxedStore(state.agcStepAt, int64_t{0});
}

} // namespace

void restartLeveller(DspState& state, bool audioRuns) noexcept {
    if (audioRuns) {
        state.agc.restartRequest.post();
    } else {
        resetLevellerAndSchedule(state);
    }
}

void serviceAgcRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.agc.resetRequest.take()) resetLeveller(state);
    if (state.agc.restartRequest.take()) resetLevellerAndSchedule(state);
}

} // namespace vantorel
