// The engine's stage setters, the stage switch and the parameter snapshot, driven through the engine.
#include "engines/control/ParamLock.h"
#include "engines/frame/ProcessChain.h"
#include "engines/control/SetterPattern.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace vantorel_engine_setters_test {
using vantorel::test::LogCapture;

namespace {

// readKey returns this for an unknown key, and it compares unequal to every expectation.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the parsed root object; Poco throws if the text is not JSON or its root is not an
// object.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Only the sample rate differs from a default configuration, for the tests of rate-dependent
// limits.
EngineConfig configAt(uint32_t rate) {
    EngineConfig config;
    config.sampleRate = rate;
    return config;
}

// --- Every key of every stage, generically from the stage's own key table -------------------------------

struct KeyView {
    // The key name as the setters and the snapshot spell it.
    std::string name;
    KeyKind kind;
    // min and max are the key's limits evaluated at one rate, 48 kHz here, so rate-limited keys
    // get fixed numbers.
    double min;
    double max;
};

// One setter target: its keys, how to set one, how to read it back from the configuration and where the
// snapshot writes it.
struct SetterTarget {
    // Used in failure messages; band targets append the band index, which
    // EverySnapshotValueHasASetterKey tests for.
    std::string label;
    std::vector<KeyView> keys;
    std::function<void(VantorelEngine&, const std::string&, double)> set;
    std::function<double(const EngineConfig&, const std::string&)> read;
    std::function<Poco::JSON::Object::Ptr(const Poco::JSON::Object::Ptr&)> snapshotObject;
};

// Copies each table entry's name, kind and limits, with the limits evaluated at the given rate.
template <typename Record>
std::vector<KeyView> keyViews(std::span<const ParamKey<Record>> keys, double rate) {
    std::vector<KeyView> views;
    for (const auto& key : keys) views.push_back({std::string(key.name), key.kind, key.min.at(rate), key.max.at(rate)});
    return views;
}

template <typename Record>
double readKey(std::span<const ParamKey<Record>> keys, const Record& record, const std::string& name) {
    // Uses the same lookup as the setters, so the read-back follows the same exact-match rules.
    const ParamKey<Record>* key = findParamKey(keys, name);
    return key ? readParam(record, *key) : kNaN;
}

template <typename Record>
SetterTarget stageTarget(const std::string& json, std::span<const ParamKey<Record>> (*keys)() noexcept,
                         Record EngineConfig::*member, void (VantorelEngine::*setter)(std::string_view, double)) {
    // Reads are taken from the engine's configuration through the member pointer, and the snapshot
    // object sits under the stage's JSON name at the root.
    return SetterTarget{
        json,
        keyViews(keys(), 48000.0),
        [setter](VantorelEngine& e, const std::string& k, double v) { (e.*setter)(k, v); },
        [keys, member](const EngineConfig& c, const std::string& k) { return readKey(keys(), c.*member, k); },
        [json](const Poco::JSON::Object::Ptr& root) { return root->getObject(json); },
    };
}

template <typename Record>
SetterTarget splitStageTarget(const std::string& json, std::span<const ParamKey<Record>> (*keys)() noexcept,
                              Record EngineConfig::*member,
                              bool (VantorelEngine::*setter)(std::string_view, double)) {
    // The split stages' setters return bool, so they do not fit stageTarget's parameter: nullptr
    // goes in and the set function is replaced right after.
    SetterTarget target = stageTarget<Record>(json, keys, member, nullptr);
    target.set = [setter](VantorelEngine& e, const std::string& k, double v) { (e.*setter)(k, v); };
    return target;
}

// Band targets work on the last band, so that an index off by one shows.
template <typename Record, typename Bands>
SetterTarget bandTarget(const std::string& json, std::span<const ParamKey<Record>> (*keys)() noexcept,
                        Bands (*bands)(const EngineConfig&), int32_t band,
                        void (VantorelEngine::*setter)(int32_t, std::string_view, double)) {
    // The label carries the band, and reads and the snapshot both index the same band: the band's
    // record in the configuration, and the element at that position in the stage's "bands" array.
    return SetterTarget{
        json + " band " + std::to_string(band),
        keyViews(keys(), 48000.0),
        [setter, band](VantorelEngine& e, const std::string& k, double v) { (e.*setter)(band, k, v); },
        [keys, bands, band](const EngineConfig& c, const std::string& k) { return readKey(keys(), bands(c)[band], k); },
        [json, band](const Poco::JSON::Object::Ptr& root) {
            return root->getObject(json)->getArray("bands")->getObject(static_cast<unsigned>(band));
        },
    };
}

// Lists one target per stage setter, one per band setter on its last band (dehiss 7, dyneq 3, mbc,
// mbagc and autoeq 8, eq 3), and the msc mid and side halves.
std::vector<SetterTarget> allSetterTargets() {
    using E = EngineConfig;
    using V = VantorelEngine;
    std::vector<SetterTarget> t;
    t.push_back(stageTarget("subsonic", subsonicParamKeys, &E::subsonic, &V::setSubsonicParam));
    t.push_back(stageTarget("dehum", dehumParamKeys, &E::dehum, &V::setDehumParam));
    t.push_back(stageTarget("declip", declipParamKeys, &E::declip, &V::setDeclipParam));
    t.push_back(stageTarget("dehiss", dehissParamKeys, &E::dehiss, &V::setDehissParam));
    t.push_back(stageTarget("phase", phaseParamKeys, &E::phase, &V::setPhaseParam));
    t.push_back(stageTarget("desser", desserParamKeys, &E::desser, &V::setDesserParam));
    t.push_back(stageTarget("stereo", stereoParamKeys, &E::stereo, &V::setStereoParam));
    t.push_back(stageTarget("bassmono", bassMonoParamKeys, &E::bassmono, &V::setBassMonoParam));
    t.push_back(stageTarget("softclip", softclipParamKeys, &E::softclip, &V::setSoftclipParam));
    t.push_back(stageTarget("brickwall", brickwallParamKeys, &E::brickwall, &V::setBrickwallParam));
    t.push_back(stageTarget("glue", glueParamKeys, &E::glue, &V::setGlueParam));
    t.push_back(stageTarget("expander", expanderParamKeys, &E::expander, &V::setExpanderParam));
    // The leveller appears in the snapshot as "agc_r128", though its switch id is "agc".
    t.push_back(stageTarget("agc_r128", agcParamKeys, &E::agc, &V::setAgcParam));
    t.push_back(stageTarget("delos", delosParamKeys, &E::delos, &V::setDelosParam));
    t.push_back(stageTarget("bassdrive", bassdriveParamKeys, &E::bassdrive, &V::setBassdriveParam));
    t.push_back(stageTarget("bassmax", bassmaxParamKeys, &E::bassmax, &V::setBassmaxParam));
    t.push_back(stageTarget("natdyn", natdynParamKeys, &E::natdyn, &V::setNatdynParam));
    t.push_back(stageTarget("truebass", truebassParamKeys, &E::truebass, &V::setTruebassParam));
    t.push_back(stageTarget("exciter", exciterParamKeys, &E::exciter, &V::setExciterParam));
    t.push_back(splitStageTarget("mbagc", mbagcParamKeys, &E::mbagc, &V::setMbagcParam));
    t.push_back(splitStageTarget("mbc", mbcParamKeys, &E::mbc, &V::setMbcParam));
    t.push_back(splitStageTarget("autoeq", autoeqParamKeys, &E::autoeq, &V::setAutoeqParam));

    // The unary + turns each capture-less lambda into the plain function pointer that bandTarget
    // takes.
    t.push_back(bandTarget(
        "dehiss", dehissBandKeys, +[](const EngineConfig& c) { return c.dehiss.bands; }, 7,
        &V::setDehissBandParam));
    t.push_back(bandTarget(
        "dyneq", dyneqBandKeys, +[](const EngineConfig& c) { return c.dyneq.bands; }, 3,
        &V::setDyneqBandParam));
    t.push_back(bandTarget(
        "mbc", mbcBandKeys, +[](const EngineConfig& c) { return c.mbc.bands; }, 8, &V::setMbcBandParam));
    t.push_back(bandTarget(
        "mbagc", mbagcBandKeys, +[](const EngineConfig& c) { return c.mbagc.bands; }, 8,
        &V::setMbagcBandParam));
    t.push_back(bandTarget(
        "autoeq", autoeqBandKeys, +[](const EngineConfig& c) { return c.autoeq.bands; }, 8,
        &V::setAutoeqBandParam));
    t.push_back(bandTarget(
        "eq", eqBandKeys, +[](const EngineConfig& c) { return c.eq.bands; }, 3, &V::setEqBandParam));

    // Side 0 is the mid half and side 1 the side half, both in the setter and in the read-back.
    for (int32_t side : {0, 1}) {
        const std::string half = side == 0 ? "mid" : "side";
        t.push_back(SetterTarget{
            "msc " + half,
            keyViews(mscSideKeys(), 48000.0),
            [side](VantorelEngine& e, const std::string& k, double v) { e.setMscSideParam(side, k, v); },
            [side](const EngineConfig& c, const std::string& k) {
                return readKey(mscSideKeys(), side == 0 ? c.msc.mid : c.msc.side, k);
            },
            [half](const Poco::JSON::Object::Ptr& root) { return root->getObject("msc")->getObject(half); },
        });
    }
    return t;
}

double snapshotNumber(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    // The snapshot writes switches as JSON booleans; they are mapped to 1 and 0 so they compare
    // with readParam's doubles.
    const Poco::Dynamic::Var value = object->get(key);
    if (value.isBoolean()) return value.extract<bool>() ? 1.0 : 0.0;
    return value.convert<double>();
}

// Builds a fresh engine for each key, so each check begins from the constructed configuration.
TEST(VantorelEngineSettersTest, EveryKeyClampsStoresAndReachesTheSnapshot) {
    for (const SetterTarget& target : allSetterTargets()) {
        ASSERT_FALSE(target.keys.empty()) << target.label;
        for (const KeyView& key : target.keys) {
            SCOPED_TRACE(target.label + "." + key.name);
            VantorelEngine engine{EngineConfig{}};

            // NaN: the minimum, or off.
            target.set(engine, key.name, kNaN);
            const bool isSwitch = key.kind == KeyKind::Switch || key.kind == KeyKind::NonZeroSwitch;
            // Every switch kind reads 0 after NaN; real and integer keys read their minimum.
            EXPECT_EQ(target.read(engine.config, key.name), isSwitch ? 0.0 : key.min);

            // Far above the range: the maximum for real keys; an integer key cannot hold it and lands on
            // its minimum; a switch is on.
            target.set(engine, key.name, 1e300);
            // 1e300 cannot be held in an int32, so an integer key falls to its minimum, as in
            // SetterPatternTest; a switch reads 1.
            const double high = key.kind == KeyKind::Real ? key.max : key.kind == KeyKind::Integer ? key.min : 1.0;
            EXPECT_EQ(target.read(engine.config, key.name), high);

            // Inside the range: stored as given (integers truncated toward zero).
            const double inside = isSwitch ? 0.0 : key.min + 0.37 * (key.max - key.min);
            target.set(engine, key.name, inside);
            const double expected = key.kind == KeyKind::Integer ? std::trunc(inside) : inside;
            EXPECT_EQ(target.read(engine.config, key.name), expected);

            // The snapshot writes exactly what the record holds, under the same key.
            const auto object = target.snapshotObject(parse(engine.paramsSnapshot()));
            ASSERT_TRUE(object);
            ASSERT_TRUE(object->has(key.name));
            EXPECT_EQ(snapshotNumber(object, key.name), expected);

            // The key in other case, or with a blank, changes nothing at all.
            const EngineConfig before = engine.config;
            std::string upper = key.name;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // The value min + half the range + 1 differs from what is stored, and for a switch it
            // is at least 1, so a lookup that ignored case or the trailing blank would change the
            // configuration.
            target.set(engine, upper, key.min + 0.5 * (key.max - key.min) + 1.0);
            target.set(engine, key.name + " ", 1.0);
            EXPECT_TRUE(engine.config == before);
        }
    }
}

// One shared snapshot of a default engine is walked. Every member of each target's object must be
// one of its key names, apart from the names listed below.
TEST(VantorelEngineSettersTest, EverySnapshotValueHasASetterKey) {
    // What a snapshot holds must come back through the setters when it is applied as a preset. Left out:
    // the switches with their own operations, the splits (set as "split0".."split7"), the band index, the
    // live values and the band count, which has no setter.
    const std::vector<std::string> notKeys{"enabled",  "bands",      "splits",    "band",      "band_count",
                                           "trim_db",  "measured_rel_db", "gain_db", "makeup_db", "measuring",
                                           "mid",      "side",       "split0",    "split1",    "split2",
                                           "split3",   "split4",     "split5",    "split6",    "split7"};
    VantorelEngine engine{EngineConfig{}};
    const auto root = parse(engine.paramsSnapshot());
    for (const SetterTarget& target : allSetterTargets()) {
        std::vector<std::string> members;
        target.snapshotObject(root)->getNames(members);
        for (const std::string& member : members) {
            if (std::find(notKeys.begin(), notKeys.end(), member) != notKeys.end()) {
                // A band's switch is a band key everywhere but in the equaliser, which has its own switch.
                const bool bandSwitch = member == "enabled" && target.label.find(" band ") != std::string::npos &&
                                        target.label.rfind("eq ", 0) != 0;
                if (!bandSwitch) continue;
            }
            const bool hasKey = std::any_of(target.keys.begin(), target.keys.end(),
                                            [&](const KeyView& key) { return key.name == member; });
            EXPECT_TRUE(hasKey) << target.label << " has no key for " << member;
        }
    }
}

TEST(VantorelEngineSettersTest, RateDependentLimitsFollowTheConfiguredRate) {
    struct Case {
        uint32_t rate;
        std::function<void(VantorelEngine&)> set;
        std::function<double(const EngineConfig&)> read;
        double stored;
    };
    // The expected ceilings are fractions of the configured rate: 0.45 × 48000 = 21600 and 0.45 ×
    // 44100 = 19845 for most keys, 0.2 × 48000 = 9600 for phase, 0.49 × 48000 = 23520 for an eq
    // band, and 0.45 × 32000 = 14400 for the glue side-chain high-pass.
    const Case cases[] = {
        {48000, [](VantorelEngine& e) { e.setSubsonicParam("freq", 30000.0); },
         [](const EngineConfig& c) { return c.subsonic.freq; }, 21600.0},
        {44100, [](VantorelEngine& e) { e.setExciterParam("freq", 25000.0); },
         [](const EngineConfig& c) { return c.exciter.freq; }, 19845.0},
        {48000, [](VantorelEngine& e) { e.setPhaseParam("freq", 20000.0); },
         [](const EngineConfig& c) { return c.phase.freq; }, 9600.0},
        {48000, [](VantorelEngine& e) { e.setEqBandParam(1, "freq", 30000.0); },
         [](const EngineConfig& c) { return c.eq.bands[1].freq; }, 23520.0},
        {32000, [](VantorelEngine& e) { e.setGlueParam("sc_hp_hz", 20000.0); },
         [](const EngineConfig& c) { return c.glue.sc_hp_hz; }, 14400.0},
        {44100, [](VantorelEngine& e) { e.setMbcParam("split7", 30000.0); },
         [](const EngineConfig& c) { return c.mbc.splits[7]; }, 19845.0},
        {48000, [](VantorelEngine& e) { e.setDehissBandParam(7, "freq", 30000.0); },
         [](const EngineConfig& c) { return c.dehiss.bands[7].freq; }, 21600.0},
    };
    for (const Case& c : cases) {
        VantorelEngine engine{configAt(c.rate)};
        c.set(engine);
        EXPECT_DOUBLE_EQ(c.read(engine.config), c.stored) << c.stored;
    }
}

TEST(VantorelEngineSettersTest, SplitSettersReportWhenNeighboursMoved) {
    VantorelEngine engine{EngineConfig{}};
    using Setter = bool (VantorelEngine::*)(std::string_view, double);
    struct Case {
        Setter set;
        const char* key;
        double value;
        bool moved;
    };
    // The cases run in order on one engine, so each starts from the splits the earlier ones left.
    // Non-split keys, "split8", "band_count" and miscased keys always return false.
    const Case cases[] = {
        {&VantorelEngine::setMbagcParam, "split3", 1000.0, false},  // already there, nothing pushed
        {&VantorelEngine::setMbagcParam, "split3", 520.0, true},    // pushes split 2 (500) down
        {&VantorelEngine::setMbagcParam, "split0", 210.0, true},    // pushes split 1 up
        {&VantorelEngine::setMbagcParam, "range_db", 6.0, false},
        {&VantorelEngine::setMbagcParam, "split8", 100.0, false},
        {&VantorelEngine::setMbcParam, "split2", 100.0, true},      // splits 1 and 0 move down
        {&VantorelEngine::setMbcParam, "density", 0.5, false},
        {&VantorelEngine::setMbcParam, "band_count", 3.0, false},
        {&VantorelEngine::setAutoeqParam, "split7", 12500.0, false},
        {&VantorelEngine::setAutoeqParam, "split6", 12000.0, true}, // pushes split 7 up to 12600
        {&VantorelEngine::setAutoeqParam, "strength", 0.5, false},
        {&VantorelEngine::setAutoeqParam, "Split1", 100.0, false},
    };
    for (const Case& c : cases) EXPECT_EQ((engine.*c.set)(c.key, c.value), c.moved) << c.key << " " << c.value;

    // A pushed neighbour sits at the new value divided by 1.05: split 2 becomes 520 / 1.05, and
    // the mbc splits below 100 each take one more factor. Pushing upward multiplies, so split 7
    // becomes 12000 × 1.05 = 12600.
    EXPECT_DOUBLE_EQ(engine.config.mbagc.splits[2], 520.0 * 0.9523809523809523);
    EXPECT_DOUBLE_EQ(engine.config.mbc.splits[1], 100.0 * 0.9523809523809523);
    EXPECT_DOUBLE_EQ(engine.config.mbc.splits[0], 100.0 * 0.9523809523809523 * 0.9523809523809523);
    EXPECT_DOUBLE_EQ(engine.config.autoeq.splits[7], 12600.0);
    // band_count keeps its value of 9, since the mbc setter does not accept it.
    EXPECT_EQ(engine.config.mbc.band_count, 9);
    // The miscased "Split1" left autoeq split 1 at 200.
    EXPECT_DOUBLE_EQ(engine.config.autoeq.splits[1], 200.0);
}

TEST(VantorelEngineSettersTest, BadIndicesReturnWithoutTakingTheParameterLock) {
    VantorelEngine engine{EngineConfig{}};
    const EngineConfig before = engine.config;
    // This thread holds the parameter mutex for the whole test. A setter that locked before
    // rejecting its index would deadlock the worker, and join would then hang rather than fail.
    std::lock_guard<std::mutex> held(engine.paramsMutex);

    // Were any of these to lock, the worker would wait forever on the mutex this thread holds.
    std::thread worker([&engine] {
        // Each list holds indices just outside its band count (dehiss 8, dyneq and eq 4, mbc,
        // mbagc and autoeq 9, msc 2), -1, and for dehiss INT32_MIN.
        for (int32_t band : {-1, 8, std::numeric_limits<int32_t>::min()}) engine.setDehissBandParam(band, "freq", 1.0);
        for (int32_t band : {-1, 4}) engine.setDyneqBandParam(band, "freq", 1.0);
        for (int32_t band : {-1, 9}) engine.setMbcBandParam(band, "ratio", 4.0);
        for (int32_t band : {-1, 9}) engine.setMbagcBandParam(band, "target_dbfs", -3.0);
        for (int32_t band : {-1, 9}) engine.setAutoeqBandParam(band, "target_rel_db", -3.0);
        for (int32_t band : {-1, 4}) engine.setEqBandParam(band, "gain_db", 3.0);
        for (int32_t band : {-1, 4}) engine.setEqBandEnabled(band, false);
        for (int32_t side : {-1, 2}) engine.setMscSideParam(side, "ratio", 9.0);
    });
    worker.join();
    // The configuration must also be untouched, so a rejected index stores nothing.
    EXPECT_TRUE(engine.config == before);
}

TEST(VantorelEngineSettersTest, WorkUnderAHeldLockDoesNotLockAgain) {
    VantorelEngine engine{EngineConfig{}};
    std::lock_guard<std::mutex> held(engine.paramsMutex);

    // A thread whose paramsHeld is set (the audio thread applying a parked bank, say) sets, switches and
    // snapshots while another thread holds the mutex for it.
    std::string snapshot;
    // setParamsHeld and clearParamsHeld are called inside the worker, so it is the worker's calls
    // that run as if the lock were held. Locking again would block on this thread's lock_guard.
    std::thread worker([&] {
        setParamsHeld();
        engine.setSubsonicParam("freq", 40.0);
        engine.setMbcBandParam(2, "ratio", 6.0);
        engine.setStageEnabled("glue", true);
        snapshot = engine.paramsSnapshot();
        clearParamsHeld();
    });
    worker.join();
    EXPECT_EQ(engine.config.subsonic.freq, 40.0);
    EXPECT_EQ(engine.config.mbc.bands[2].ratio, 6.0);
    EXPECT_TRUE(engine.config.glue.enabled);
    // The snapshot taken under the held lock already shows the glue switch turned on just before
    // it.
    EXPECT_TRUE(parse(snapshot)->getObject("glue")->getValue<bool>("enabled"));
}

// --- Stage switch -----------------------------------------------------------------------------------------------

struct SwitchCase {
    const char* id;
    std::function<bool(const EngineConfig&)> flag;
    // Returns the stage's mirror in the DSP state as an int, or -1 for stages whose state has no
    // mirror, so the tests skip the mirror check for them.
    std::function<int(const DspState&)> mirror;   // -1: the stage has no mirror
};

std::vector<SwitchCase> switchCases() {
// Builds a case from the id and the member name, which is shared by the configuration and the DSP
// state, reading .enabled and .enabledMirror.
#define CASE(id, member)                                                                   \
    SwitchCase {                                                                           \
        id, [](const EngineConfig& c) { return c.member.enabled; },                        \
            [](const DspState& s) { return static_cast<int>(s.member.enabledMirror); }     \
    }
    return {
        CASE("expander", expander), CASE("desser", desser),     CASE("mbagc", mbagc),       CASE("autoeq", autoeq),
        CASE("dyneq", dyneq),       CASE("stereo", stereo),     CASE("bassmono", bassmono), CASE("mbc", mbc),
        CASE("softclip", softclip), CASE("delos", delos),       CASE("natdyn", natdyn),     CASE("truebass", truebass),
        CASE("bassmax", bassmax),   CASE("bassdrive", bassdrive), CASE("exciter", exciter), CASE("msc", msc),
        CASE("glue", glue),         CASE("brickwall", brickwall), CASE("subsonic", subsonic), CASE("dehum", dehum),
        CASE("declip", declip),     CASE("dehiss", dehiss),     CASE("phase", phase),
        SwitchCase{"agc", [](const EngineConfig& c) { return c.agc.enabled; }, [](const DspState&) { return -1; }},
        SwitchCase{"eq", [](const EngineConfig& c) { return c.eq.enabled; }, [](const DspState&) { return -1; }},
    };
#undef CASE
}

TEST(VantorelEngineSettersTest, EachOfTheTwentyFiveStagesSwitchesFlagAndMirror) {
    const auto cases = switchCases();
    // 23 stages with mirrors plus agc and eq.
    ASSERT_EQ(cases.size(), 25u);
    // Both states run the same checks; with running set, switching off can also post requests to
    // the audio thread. The flag is cleared again before the engine goes.
    for (bool running : {false, true}) {
        VantorelEngine engine{EngineConfig{}};
        engine.running = running;
        for (const SwitchCase& c : cases) {
            SCOPED_TRACE(std::string(c.id) + (running ? " running" : " stopped"));
            engine.setStageEnabled(c.id, true);
            EXPECT_TRUE(c.flag(engine.config));
            if (c.mirror(*engine.state) >= 0) {
                EXPECT_EQ(c.mirror(*engine.state), 1);
            }
            engine.setStageEnabled(c.id, false);
            EXPECT_FALSE(c.flag(engine.config));
            if (c.mirror(*engine.state) >= 0) {
                EXPECT_EQ(c.mirror(*engine.state), 0);
            }
        }
        engine.running = false;
    }
}

// All stages are switched on first, so a wrong match that switched one off would show in the flags
// or the mirrors.
TEST(VantorelEngineSettersTest, OtherIdsSwitchNothing) {
    VantorelEngine engine{EngineConfig{}};
    for (const SwitchCase& c : switchCases()) engine.setStageEnabled(c.id, true);
    const EngineConfig before = engine.config;
    // Among the ids: "agc_r128" is the snapshot name, not the switch id; case variants, a trailing
    // blank, a longer name, the empty id and names that are not stages must all be ignored.
    for (const char* id : {"vst1", "vst2", "vst3", "vst4", "vst5", "vst6", "vst7", "vst8", "agc_r128", "AGC", "Eq",
                           "", "glue ", "bassmono2", "chain", "type"}) {
        engine.setStageEnabled(id, false);
    }
    EXPECT_TRUE(engine.config == before);
    for (const SwitchCase& c : switchCases()) {
        if (c.mirror(*engine.state) >= 0) {
                EXPECT_EQ(c.mirror(*engine.state), 1) << c.id;
            }
    }
}

TEST(VantorelEngineSettersTest, SwitchActsUnlessFlagAndMirrorBothAlreadyHoldTheState) {
    VantorelEngine engine{EngineConfig{}};
    engine.running = true;   // switching off while audio runs posts the expander's memory clear
    StageRequest& clear = engine.state->expander.clearMemories;

    struct Case {
        bool flag;
        uint8_t mirror;
        bool request;
        bool acts;
    };
    // A switch is skipped only when the flag and the mirror both already match the request.
    // Otherwise it writes both and, when switching off, posts the expander's clear, which is why
    // "both disagree" with an off request is the only row besides the last that posts.
    const Case cases[] = {
        {false, 0, false, false},  // both already off
        {true, 1, true, false},    // both already on
        {true, 0, false, true},    // flag agrees, mirror does not
        {false, 1, false, true},   // mirror agrees, flag does not
        {true, 1, false, true},    // both disagree
        {false, 0, true, true},
    };
    for (const Case& c : cases) {
        engine.config.expander.enabled = c.flag;
        engine.state->expander.enabledMirror = c.mirror;
        // posted is compared with its value before the call, because the one engine carries its
        // count from row to row.
        const uint32_t postedBefore = clear.posted;
        engine.setStageEnabled("expander", c.request);
        EXPECT_EQ(engine.config.expander.enabled, c.request);
        EXPECT_EQ(engine.state->expander.enabledMirror, c.request ? 1 : 0);
        const bool posted = clear.posted != postedBefore;
        EXPECT_EQ(posted, c.acts && !c.request) << c.flag << int(c.mirror) << c.request;
    }
    engine.running = false;
}

TEST(VantorelEngineSettersTest, SwitchingOffPostsMemoryClearsOnlyWhileRunning) {
    struct Case {
        const char* id;
        std::function<StageRequest&(DspState&)> request;
    };
    // Each of these stages has a request the switch posts when turned off.
    const Case cases[] = {
        {"subsonic", [](DspState& s) -> StageRequest& { return s.subsonic.clearMemories; }},
        {"declip", [](DspState& s) -> StageRequest& { return s.declip.clearRuns; }},
        {"dehiss", [](DspState& s) -> StageRequest& { return s.dehiss.clearMemories; }},
        {"mbagc", [](DspState& s) -> StageRequest& { return s.mbagc.resetRequest; }},
        {"autoeq", [](DspState& s) -> StageRequest& { return s.autoeq.resetRequest; }},
        {"mbc", [](DspState& s) -> StageRequest& { return s.mbc.clearMemories; }},
        {"bassmono", [](DspState& s) -> StageRequest& { return s.bassmono.clearMemories; }},
        {"natdyn", [](DspState& s) -> StageRequest& { return s.natdyn.resetRequest; }},
        {"truebass", [](DspState& s) -> StageRequest& { return s.truebass.resetRequest; }},
        {"bassmax", [](DspState& s) -> StageRequest& { return s.bassmax.resetRequest; }},
        {"brickwall", [](DspState& s) -> StageRequest& { return s.brickwall.clearMemories; }},
        {"eq", [](DspState& s) -> StageRequest& { return s.eq.clearMemories; }},
        {"msc", [](DspState& s) -> StageRequest& { return s.msc.clearMemories; }},
        {"glue", [](DspState& s) -> StageRequest& { return s.glue.clearMemories; }},
    };
    for (const Case& c : cases) {
        for (bool running : {false, true}) {
            VantorelEngine engine{EngineConfig{}};
            engine.running = running;
            StageRequest& request = c.request(*engine.state);
            engine.setStageEnabled(c.id, true);
            // Switching on never posts, whatever the running state.
            EXPECT_EQ(request.posted, 0u) << c.id << ": switching on clears nothing";
            engine.setStageEnabled(c.id, false);
            // A stopped engine gets no post; only a running engine routes the reset through the
            // request.
            EXPECT_EQ(request.posted, running ? 1u : 0u) << c.id << (running ? " running" : " stopped");
            engine.running = false;
        }
    }
}

TEST(VantorelEngineSettersTest, LevellerAndWidthResetOnSwitchOffWhetherRunningOrNot) {
    // Stopped: done at once.
    VantorelEngine stopped{EngineConfig{}};
    stopped.setStageEnabled("agc", true);
    stopped.state->agc.controller.gainDb = 4.0;
    stopped.state->agc.controller.moving = true;
    stopped.state->agc.history.count = 12;
    stopped.state->agcGainDb = 4.0;
    stopped.state->agcBoostDb = 1.0;
    stopped.setStageEnabled("agc", false);
    EXPECT_EQ(stopped.state->agc.controller.gainDb, 0.0);
    EXPECT_FALSE(stopped.state->agc.controller.moving);
    EXPECT_EQ(stopped.state->agc.history.count, 0);
    EXPECT_EQ(stopped.state->agcGainDb, 0.0);
    EXPECT_EQ(stopped.state->agcBoostDb, 0.0);

    stopped.setStageEnabled("stereo", true);
    stopped.state->stereo.effectiveWidth = 1.4;
    stopped.setStageEnabled("stereo", false);
    // Switching stereo off resets the effective width to 1.0.
    EXPECT_EQ(stopped.state->stereo.effectiveWidth, 1.0);

    // Running: the audio thread owns the leveller, so the switch only asks; the next block resets it.
    VantorelEngine running{EngineConfig{}};
    // prepareOffline makes the engine run, so the agc switch below only posts its reset and the
    // values stay put.
    running.prepareOffline(256);
    running.setStageEnabled("agc", true);
    running.state->agcGainDb = 4.0;
    running.state->agc.controller.gainDb = 4.0;
    running.setStageEnabled("agc", false);
    EXPECT_EQ(running.state->agcGainDb, 4.0);
    std::vector<float> in(512, 0.0f), out(512, 0.0f);
    // One block through processChain acts on the posted reset, after which both gains read 0.
    processChain(running, out.data(), in.data(), 256, false);
    EXPECT_EQ(running.state->agcGainDb, 0.0);
    EXPECT_EQ(running.state->agc.controller.gainDb, 0.0);
    running.running = false;
}

TEST(VantorelEngineSettersTest, SwitchingNeverLogs) {
    // Captures everything from the "vantorel.engine" logger down to debug; switching every stage
    // both ways, in both running states, plus an unknown id must produce no lines at all.
    LogCapture log("vantorel.engine", Poco::Message::PRIO_DEBUG);
    for (bool running : {false, true}) {
        VantorelEngine engine{EngineConfig{}};
        engine.running = running;
        for (const SwitchCase& c : switchCases()) {
            engine.setStageEnabled(c.id, true);
            engine.setStageEnabled(c.id, false);
        }
        engine.setStageEnabled("vst1", true);
        engine.running = false;
    }
    EXPECT_TRUE(log.texts().empty());
}

// --- Copies the audio thread reads, and the log lines of ignored keys ----------------------------------------

TEST(VantorelEngineSettersTest, WhileRunningSwitchesAndCopiesReachTheStateBlock) {
    struct Case {
        const char* what;
        std::function<void(VantorelEngine&)> set;
        std::function<double(const DspState&)> read;
        double before;
        double after;
    };
    // before is what a stopped engine's state still holds after the setter; after is what a
    // running engine's setter writes. The values follow the switch rules: 0.2 is below the 0.5
    // threshold, -0.1 and 0.6 are non-zero, 2.9 truncates to 2, and 0.5 reaches the threshold.
    const Case cases[] = {
        {"brickwall oversample", [](VantorelEngine& e) { e.setBrickwallParam("oversample", 0.0); },
         [](const DspState& s) { return s.brickwall.oversampleMirror; }, 1, 0},
        {"delos auto", [](VantorelEngine& e) { e.setDelosParam("auto", 0.2); },
         [](const DspState& s) { return s.delos.autoMirror; }, 1, 0},
        {"stereo width", [](VantorelEngine& e) { e.setStereoParam("width", 1.7); },
         [](const DspState& s) { return s.stereo.width; }, 1.0, 1.7},
        {"stereo dynamic", [](VantorelEngine& e) { e.setStereoParam("dynamic", -0.1); },
         [](const DspState& s) { return s.stereo.dynamic; }, 0, 1},
        {"desser prog", [](VantorelEngine& e) { e.setDesserParam("prog", 0.25); },
         [](const DspState& s) { return s.desser.prog; }, 0.0, 0.25},
        {"glue detector", [](VantorelEngine& e) { e.setGlueParam("detector_mode", 2.9); },
         [](const DspState& s) { return s.glue.detectorMode; }, 0, 2},
        {"mbc prog", [](VantorelEngine& e) { e.setMbcParam("prog", 0.5); },
         [](const DspState& s) { return s.mbc.prog; }, 0.0, 0.5},
        {"mbc band detector", [](VantorelEngine& e) { e.setMbcBandParam(4, "detector_mode", 1.0); },
         [](const DspState& s) { return s.mbc.detectorMode[4]; }, 0, 1},
        {"mbc band switch", [](VantorelEngine& e) { e.setMbcBandParam(4, "enabled", 1.0); },
         [](const DspState& s) { return s.mbc.bandEnabledMirror[4]; }, 0, 1},
        {"dyneq band switch", [](VantorelEngine& e) { e.setDyneqBandParam(2, "enabled", 0.6); },
         [](const DspState& s) { return s.dyneq.bandEnabledMirror[2]; }, 0, 1},
        {"dehiss band switch", [](VantorelEngine& e) { e.setDehissBandParam(5, "enabled", 0.0); },
         [](const DspState& s) { return s.dehiss.bandEnabledMirror[5]; }, 1, 0},
        {"msc side switch", [](VantorelEngine& e) { e.setMscSideParam(1, "enabled", 0.5); },
         [](const DspState& s) { return s.msc.sideOnMirror; }, 0, 1},
        {"msc mid prog", [](VantorelEngine& e) { e.setMscSideParam(0, "prog", 0.75); },
         [](const DspState& s) { return s.msc.mid.prog; }, 0.0, 0.75},
    };
    for (const Case& c : cases) {
        VantorelEngine stopped{EngineConfig{}};
        c.set(stopped);
        // On a stopped engine only the configuration changes; the state copies read by the audio
        // thread still hold their constructed values.
        EXPECT_EQ(c.read(*stopped.state), c.before) << c.what << ": engine start copies these, not the setter";

        VantorelEngine running{EngineConfig{}};
        // Setting running by hand, without preparing, is enough to make the setters write the
        // state copies.
        running.running = true;
        c.set(running);
        EXPECT_EQ(c.read(*running.state), c.after) << c.what;
        running.running = false;
    }
}

TEST(VantorelEngineSettersTest, EqBandSwitchStoresFlagAndMirror) {
    VantorelEngine engine{EngineConfig{}};
    // setEqBandEnabled writes both the band's flag and the mirror.
    engine.setEqBandEnabled(2, false);
    EXPECT_FALSE(engine.config.eq.bands[2].enabled);
    EXPECT_EQ(engine.state->eq.bandEnabledMirror[2], 0);
    // "enabled" is not an eq band key, so this call leaves the band off.
    engine.setEqBandParam(2, "enabled", 1.0);   // not a band key
    EXPECT_FALSE(engine.config.eq.bands[2].enabled);
    engine.setEqBandEnabled(2, true);
    EXPECT_TRUE(engine.config.eq.bands[2].enabled);
    EXPECT_EQ(engine.state->eq.bandEnabledMirror[2], 1);
}

TEST(VantorelEngineSettersTest, IgnoredKeysLogOnlyOutsideAHeldLock) {
    LogCapture log("vantorel.engine", Poco::Message::PRIO_DEBUG);
    VantorelEngine engine{EngineConfig{}};
    const EngineConfig before = engine.config;
    // Each ignored key logs one fixed line, but only the stereo keys change nothing in the
    // configuration.
    engine.setStereoParam("bass_mono_hz", 120.0);
    engine.setStereoParam("bass_mono_enabled", 1.0);
    engine.setDehissBandParam(3, "q", 0.05);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "stereo.bass_mono_hz ignored -- bass-mono lives in the Bass-Mono stage",
                               "stereo.bass_mono_enabled ignored -- bass-mono lives in the Bass-Mono stage",
                               "dehiss.q ignored -- the bands are a crossover now, not band-passes"}));
    // 0.05 is below the q minimum and is stored clamped to 0.1, despite the log line.
    EXPECT_EQ(engine.config.dehiss.bands[3].q, 0.1);   // stored all the same

    // Under a held lock the same keys log nothing, so the count stays at three, yet q still takes
    // 2.0.
    std::thread presetApplication([&] {
        std::lock_guard<std::mutex> held(engine.paramsMutex);
        setParamsHeld();
        engine.setStereoParam("bass_mono_hz", 120.0);
        engine.setDehissBandParam(3, "q", 2.0);
        clearParamsHeld();
    });
    presetApplication.join();
    EXPECT_EQ(log.texts().size(), 3u);
    EXPECT_EQ(engine.config.dehiss.bands[3].q, 2.0);
    EngineConfig expected = before;
    expected.dehiss.bands[3].q = 2.0;
    // The only change from the constructed configuration is that q, so the bass-mono keys sent to
    // stereo stored nothing.
    EXPECT_TRUE(engine.config == expected);
}

TEST(VantorelEngineSettersTest, DehissBandFrequenciesKeepTheirSpacing) {
    VantorelEngine engine{EngineConfig{}};
    // Raising band 2 above band 1 pushes band 1 down to 260 / 1.05, about 247.6. That is still
    // above 125 × 1.05, so band 0 stays, and band 3 at 1000 is above 260 and untouched.
    engine.setDehissBandParam(2, "freq", 260.0);   // band 1 sits at 250 Hz, band 0 at 125 Hz
    EXPECT_DOUBLE_EQ(engine.config.dehiss.bands[2].freq, 260.0);
    EXPECT_DOUBLE_EQ(engine.config.dehiss.bands[1].freq, 260.0 * 0.9523809523809523);
    EXPECT_DOUBLE_EQ(engine.config.dehiss.bands[0].freq, 125.0);
    EXPECT_DOUBLE_EQ(engine.config.dehiss.bands[3].freq, 1000.0);
}

// --- Snapshot ---------------------------------------------------------------------------------------------------

TEST(VantorelEngineSettersTest, SnapshotWithChainListsTheChainOrder) {
    VantorelEngine engine{EngineConfig{}};
    // The plain snapshot has no "chain" member.
    const auto plain = parse(engine.paramsSnapshot());
    EXPECT_FALSE(plain->has("chain"));

    auto root = parse(engine.paramsSnapshotWithChain());
    auto chain = root->getArray("chain");
    ASSERT_TRUE(chain);
    // The chain lists 33 ids in the default order.
    ASSERT_EQ(chain->size(), 33u);
    for (unsigned i = 0; i < 33; ++i) EXPECT_EQ(chain->getElement<std::string>(i), defaultChainOrder()[i]);
    root->remove("chain");
    std::ostringstream rest;
    // With "chain" removed, the re-serialised text must equal the plain snapshot byte for byte, so
    // the two snapshots differ only in that member.
    root->stringify(rest);
    EXPECT_EQ(rest.str(), engine.paramsSnapshot());

    // A partial order of two ids puts them at positions 4 and 5 of the resulting chain.
    engine.setChainOrder({"eq", "glue"});
    chain = parse(engine.paramsSnapshotWithChain())->getArray("chain");
    EXPECT_EQ(chain->getElement<std::string>(4), "eq");
    EXPECT_EQ(chain->getElement<std::string>(5), "glue");
}

TEST(VantorelEngineSettersTest, SnapshotsOfAStoppedEngineAgreeAndDefaultsAreTheConstructedValues) {
    // A non-default configuration shows that defaultsJson is taken from the configuration the
    // engine was built with.
    EngineConfig config;
    config.brickwall.enabled = true;
    config.brickwall.ceiling_db = -2.5;
    VantorelEngine engine{config};
    const std::string first = engine.paramsSnapshot();
    EXPECT_EQ(engine.paramsSnapshot(), first);
    EXPECT_EQ(engine.defaultsJson, first);
    const auto brickwall = parse(engine.defaultsJson)->getObject("brickwall");
    EXPECT_TRUE(brickwall->getValue<bool>("enabled"));
    EXPECT_EQ(brickwall->getValue<double>("ceiling_db"), -2.5);

    engine.setBrickwallParam("ceiling_db", -3.0);
    // After a setter, snapshots change but defaultsJson stays the construction-time text.
    EXPECT_NE(engine.paramsSnapshot(), first);
    EXPECT_EQ(engine.defaultsJson, first);
}

TEST(VantorelEngineSettersTest, SnapshotCarriesTheLiveValues) {
    VantorelEngine engine{EngineConfig{}};
    // The snapshot reads these live values from the DSP state: an mbagc band's gain as trim_db,
    // and the autoeq band gain, measured level and makeup.
    engine.state->mbagc.bandGainDb[2] = -3.5;
    engine.state->autoeq.gainDb[1] = 1.25;
    engine.state->autoeq.measuredRelDb[1] = -6.5;
    engine.state->autoeq.makeupDb = 0.75;
    engine.state->autoeq.measured = 1;
    engine.state->autoeq.gated = 0;
    const auto root = parse(engine.paramsSnapshot());
    EXPECT_EQ(root->getObject("mbagc")->getArray("bands")->getObject(2)->getValue<double>("trim_db"), -3.5);
    const auto autoeq = root->getObject("autoeq");
    EXPECT_EQ(autoeq->getArray("bands")->getObject(1)->getValue<double>("gain_db"), 1.25);
    EXPECT_EQ(autoeq->getArray("bands")->getObject(1)->getValue<double>("measured_rel_db"), -6.5);
    EXPECT_EQ(autoeq->getValue<double>("makeup_db"), 0.75);
    // measuring is true only while measured is set and gated is not; setting gated turns it false.
    EXPECT_TRUE(autoeq->getValue<bool>("measuring"));

    engine.state->autoeq.gated = 1;
    EXPECT_FALSE(parse(engine.paramsSnapshot())->getObject("autoeq")->getValue<bool>("measuring"));
}

} // namespace
} // namespace vantorel_engine_setters_test
} // namespace vantorel
