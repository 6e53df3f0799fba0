// The engine's stage setters, the stage switch and the parameter snapshot: the locking and index checks
// around the stage units' own setters.
#include "engines/frame/AtomicAccess.h"
#include "engines/control/ParamLock.h"
#include "engines/control/ParamsSnapshot.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageSetter.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/Logger.h>

#include <array>
#include <cstdio>
#include <string>

namespace vantorel {

namespace {

StageSetter stageSetter(VantorelEngine& engine) {
    // The device requests change the rate under the state mutex, not the parameter mutex: read it whole.
    return StageSetter{engine.config, *engine.state, static_cast<double>(relaxedLoad(engine.config.sampleRate)),
                       engine.running.load()};
}

// One row of the stage switch: the stage's flag in the configuration, its mirror in the state block (none
// for the leveller and the equaliser, whose flags the chain reads directly) and its switch action.
struct SwitchRow {
    std::string_view id;
    bool& (*flag)(EngineConfig&);
    uint8_t* (*mirror)(DspState&);
    void (*switched)(const StageSetter&, bool);
};

#define VANTOREL_SWITCH_ROW(id, member, action)                                              \
    SwitchRow {                                                                              \
        id, [](EngineConfig& c) -> bool& { return c.member.enabled; },                       \
            [](DspState& s) -> uint8_t* { return &s.member.enabledMirror; }, action          \
    }

constexpr std::array<SwitchRow, 25> kSwitchRows{{
    VANTOREL_SWITCH_ROW("expander", expander, expanderSwitched),
    VANTOREL_SWITCH_ROW("desser", desser, desserSwitched),
    VANTOREL_SWITCH_ROW("mbagc", mbagc, mbagcSwitched),
    VANTOREL_SWITCH_ROW("autoeq", autoeq, autoeqSwitched),
    VANTOREL_SWITCH_ROW("dyneq", dyneq, dyneqSwitched),
    VANTOREL_SWITCH_ROW("stereo", stereo, stereoSwitched),
    VANTOREL_SWITCH_ROW("bassmono", bassmono, bassMonoSwitched),
    VANTOREL_SWITCH_ROW("mbc", mbc, mbcSwitched),
    VANTOREL_SWITCH_ROW("softclip", softclip, softclipSwitched),
    VANTOREL_SWITCH_ROW("delos", delos, delosSwitched),
    VANTOREL_SWITCH_ROW("natdyn", natdyn, natdynSwitched),
    VANTOREL_SWITCH_ROW("truebass", truebass, truebassSwitched),
    VANTOREL_SWITCH_ROW("bassmax", bassmax, bassmaxSwitched),
    VANTOREL_SWITCH_ROW("bassdrive", bassdrive, bassdriveSwitched),
    VANTOREL_SWITCH_ROW("exciter", exciter, exciterSwitched),
    VANTOREL_SWITCH_ROW("msc", msc, mscSwitched),
    VANTOREL_SWITCH_ROW("glue", glue, glueSwitched),
    VANTOREL_SWITCH_ROW("brickwall", brickwall, brickwallSwitched),
    SwitchRow{"agc", [](EngineConfig& c) -> bool& { return c.agc.enabled; }, nullptr, agcSwitched},
    SwitchRow{"eq", [](EngineConfig& c) -> bool& { return c.eq.enabled; }, nullptr, eqSwitched},
    VANTOREL_SWITCH_ROW("subsonic", subsonic, subsonicSwitched),
    VANTOREL_SWITCH_ROW("dehum", dehum, dehumSwitched),
    VANTOREL_SWITCH_ROW("declip", declip, declipSwitched),
    VANTOREL_SWITCH_ROW("dehiss", dehiss, dehissSwitched),
    VANTOREL_SWITCH_ROW("phase", phase, phaseSwitched),
}};

#undef VANTOREL_SWITCH_ROW

const SwitchRow* findSwitchRow(std::string_view id) noexcept {
    for (const SwitchRow& row : kSwitchRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

SnapshotLiveValues liveSnapshotValues(const DspState& s) noexcept {
    // Written by the audio thread while the snapshot is taken; each is read whole.
    SnapshotLiveValues live;
    for (int i = 0; i < kMbagcBandCount; ++i) live.mbagcTrimDb[i] = relaxedLoad(s.mbagc.bandGainDb[i]);
    for (int i = 0; i < kAutoeqBandCount; ++i) {
        live.autoeqMeasuredRelDb[i] = relaxedLoad(s.autoeq.measuredRelDb[i]);
        live.autoeqGainDb[i] = relaxedLoad(s.autoeq.gainDb[i]);
    }
    live.autoeqMakeupDb = relaxedLoad(s.autoeq.makeupDb);
    live.autoeqMeasuring = relaxedLoad(s.autoeq.measured) != 0 && relaxedLoad(s.autoeq.gated) == 0;
    return live;
}

} // namespace

// --- Stage setters ---------------------------------------------------------------------------------------------

#define VANTOREL_STAGE_SETTER(Name)                                        \
    void VantorelEngine::set##Name##Param(std::string_view key, double value) { \
        ParamLock lock(paramsMutex);                                       \
        apply##Name##Param(stageSetter(*this), key, value);                \
    }

VANTOREL_STAGE_SETTER(Subsonic)
VANTOREL_STAGE_SETTER(Dehum)
VANTOREL_STAGE_SETTER(Declip)
VANTOREL_STAGE_SETTER(Dehiss)
VANTOREL_STAGE_SETTER(Phase)
VANTOREL_STAGE_SETTER(Desser)
VANTOREL_STAGE_SETTER(Stereo)
VANTOREL_STAGE_SETTER(BassMono)
VANTOREL_STAGE_SETTER(Softclip)
VANTOREL_STAGE_SETTER(Brickwall)
VANTOREL_STAGE_SETTER(Glue)
VANTOREL_STAGE_SETTER(Expander)
VANTOREL_STAGE_SETTER(Agc)
VANTOREL_STAGE_SETTER(Delos)
VANTOREL_STAGE_SETTER(Bassdrive)
VANTOREL_STAGE_SETTER(Bassmax)
VANTOREL_STAGE_SETTER(Natdyn)
VANTOREL_STAGE_SETTER(Truebass)
VANTOREL_STAGE_SETTER(Exciter)

#undef VANTOREL_STAGE_SETTER

bool VantorelEngine::setMbagcParam(std::string_view key, double value) {
    ParamLock lock(paramsMutex);
    return applyMbagcParam(stageSetter(*this), key, value);
}

bool VantorelEngine::setMbcParam(std::string_view key, double value) {
    ParamLock lock(paramsMutex);
    return applyMbcParam(stageSetter(*this), key, value);
}

bool VantorelEngine::setAutoeqParam(std::string_view key, double value) {
    ParamLock lock(paramsMutex);
    return applyAutoeqParam(stageSetter(*this), key, value);
}

// --- Band and side setters: the index is checked before any lock is taken ---------------------------------

#define VANTOREL_BAND_SETTER(Name, count)                                                  \
    void VantorelEngine::set##Name##BandParam(int32_t band, std::string_view key, double value) { \
        if (!bandIndexValid(band, count)) return;                                          \
        ParamLock lock(paramsMutex);                                                       \
        apply##Name##BandParam(stageSetter(*this), band, key, value);                      \
    }

VANTOREL_BAND_SETTER(Dehiss, kDehissBandCount)
VANTOREL_BAND_SETTER(Dyneq, kDyneqBandCount)
VANTOREL_BAND_SETTER(Mbc, kMbcMaxBands)
VANTOREL_BAND_SETTER(Mbagc, kMbagcBandCount)
VANTOREL_BAND_SETTER(Autoeq, kAutoeqBandCount)
VANTOREL_BAND_SETTER(Eq, kEqBandCount)

#undef VANTOREL_BAND_SETTER

void VantorelEngine::setEqBandEnabled(int32_t band, bool on) {
    if (!bandIndexValid(band, kEqBandCount)) return;
    ParamLock lock(paramsMutex);
    applyEqBandEnabled(stageSetter(*this), band, on);
}

void VantorelEngine::setMscSideParam(int32_t side, std::string_view key, double value) {
    if (!bandIndexValid(side, 2)) return;
    ParamLock lock(paramsMutex);
    applyMscSideParam(stageSetter(*this), side, key, value);
}

// --- Stage switch -------------------------------------------------------------------------------------------------

void VantorelEngine::setStageEnabled(std::string_view id, bool on) {
    ParamLock lock(paramsMutex);
    // Plug-in slots belong to the plug-in host; presets name the leveller "agc_r128" and their reader
    // maps it, so only the bare ids switch anything here.
    const SwitchRow* row = findSwitchRow(id);
    if (row == nullptr) return;
    const StageSetter setter = stageSetter(*this);
    bool& flag = row->flag(config);

    if (row->mirror == nullptr) {
        // The chain reads the flag itself; the leveller still resets on every switch-off.
        if (flag != on) relaxedStore(flag, on);
        row->switched(setter, on);
        return;
    }

    // A flag and mirror that disagree (a preset applied half-way, say) are brought in line even when the
    // flag already holds the requested state.
    uint8_t& mirror = *row->mirror(*state);
    if (flag == on && (relaxedLoad(mirror) != 0) == on) return;
    relaxedStore(flag, on);
    relaxedStore(mirror, uint8_t{on});
    row->switched(setter, on);
}

// --- Auto EQ learn ---------------------------------------------------------------------------------------------

void VantorelEngine::learnAutoeqTarget() {
    bool learned = false;
    std::string curve;
    {
        ParamLock lock(paramsMutex);
        learned = learnAutoeqTargets(stageSetter(*this));
        if (learned) {
            for (int k = 0; k < kAutoeqBandCount; ++k) {
                char text[32];
                std::snprintf(text, sizeof text, "%.1f", relaxedLoad(config.autoeq.bands[k].target_rel_db));
                if (k > 0) curve += ' ';
                curve += text;
            }
        }
    }
    Poco::Logger& log = Poco::Logger::get("vantorel.engine");
    if (learned) {
        poco_information(log, "auto EQ learned: " + curve);
    } else {
        poco_warning(log, "auto EQ: nothing measured -- target curve unchanged");
    }
}

// --- Snapshot ---------------------------------------------------------------------------------------------------

std::string VantorelEngine::paramsSnapshot() {
    ParamLock lock(paramsMutex);
    return paramsSnapshotText(config, liveSnapshotValues(*state));
}

std::string VantorelEngine::paramsSnapshotWithChain() {
    try {
        return snapshotWithChain(paramsSnapshot(), chainOrder());
    } catch (...) {
        return paramsSnapshot();
    }
}

} // namespace vantorel
