// Reading presets into setter calls, the overlay over the engine's defaults and the single-stage reload:
// checked on a recording of the calls the reader makes and on the engine's snapshot afterwards.
#include "engines/control/ParamLock.h"
#include "engines/control/PresetApplication.h"
#include "engines/host/VantorelEngine.h"

#include "support/LogRecorder.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace preset_application_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Only lines from this logger are captured by each LogRecorder and read back by the helpers below.
// The reader, the overlay and the reload all log their outcome here.
constexpr const char* kEngineLogger = "vantorel.engine";

// Parses text that the test itself supplies. It throws if the text is not JSON or its top level is
// not an object, and the test that called it then fails.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Renders an object on one line, with no indentation. Merge results and snapshot parts can then be
// compared as strings, so member order and number format count toward equality.
std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Formats a number with the stream's default precision, so the recorded calls read naturally. For
// example, 1e-3 prints as "0.001", 0.3 as "0.3" and a boolean read as 1.0 as "1".
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The lines of the preset operations themselves. Applying a whole snapshot also sets every de-hiss band's
// "q", which that stage answers with an information line of its own; those are not counted here.
std::vector<LoggedLine> presetLines(const LogRecorder& log) {
    // Copies the matching lines in the order they were logged. The overlay tests depend on that
    // order.
    std::vector<LoggedLine> lines;
    for (const LoggedLine& line : log.lines()) {
        // rfind with position 0 is a prefix test. It keeps "preset: ..." and "preset overlay ..."
        // lines, but not "reloadStage failed: ...".
        if (line.logger == kEngineLogger && line.text.rfind("preset", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The preset-only lines narrowed to one priority. It is used where a full snapshot is applied,
// because that also produces other information lines from the engine logger.
std::vector<std::string> presetTexts(const LogRecorder& log, Poco::Message::Priority priority) {
    std::vector<std::string> texts;
    for (const LoggedLine& line : presetLines(log)) {
        if (line.priority == priority) texts.push_back(line.text);
    }
    return texts;
}

// Every call the reader makes, as one line each.
class RecordingTarget : public PresetTarget {
public:
    // The hook runs before the call is recorded. A hook that throws therefore leaves no "enabled"
    // line, which lets the throwing-switch test see exactly which switches got through.
    void setStageEnabled(std::string_view stage, bool on) override {
        if (onSwitch) onSwitch();
        calls.push_back("enabled " + std::string(stage) + " " + (on ? "1" : "0"));
    }
    // Scalars and numbered split slots both arrive here. Splits come as keys "split0", "split1"
    // and so on.
    void setStageParam(std::string_view stage, std::string_view key, double value) override {
        calls.push_back("param " + std::string(stage) + " " + std::string(key) + " " + number(value));
    }
    void setBandParam(std::string_view stage, int32_t band, std::string_view key, double value) override {
        calls.push_back("band " + std::string(stage) + " " + std::to_string(band) + " " + std::string(key) + " " +
                        number(value));
    }
    // The equaliser's per-band on/off arrives through its own call, separate from setBandParam.
    void setEqBandEnabled(int32_t band, bool on) override {
        calls.push_back("eqband " + std::to_string(band) + " " + (on ? "1" : "0"));
    }
    // Side 0 and side 1 are what the reader produces for "mid" and "side" under "msc", as the
    // first reader test shows.
    void setMscSideParam(int32_t side, std::string_view key, double value) override {
        calls.push_back("side " + std::to_string(side) + " " + std::string(key) + " " + number(value));
    }

    // Empty unless a test sets it. Only setStageEnabled calls it.
    std::function<void()> onSwitch;
    std::vector<std::string> calls;
};

// Runs the reader against a fresh recorder and returns its call lines. The stage count comes back
// through `count` only when a pointer is given.
std::vector<std::string> record(const std::string& preset, int32_t* count = nullptr) {
    RecordingTarget target;
    const int32_t applied = applyPresetObject(target, parse(preset));
    if (count != nullptr) *count = applied;
    return target.calls;
}

// A default engine, as the service builds it, with helpers to read its snapshot.
class PresetEngine : public ::testing::Test {
protected:
    // Re-parses the engine's snapshot on each call. Each helper therefore sees the state left by
    // the setters that ran before it.
    Poco::JSON::Object::Ptr snapshot() { return parse(engine.paramsSnapshot()); }
    Poco::JSON::Object::Ptr stage(const std::string& name) { return snapshot()->getObject(name); }
    // The band is taken by its position in the snapshot's "bands" array, not by any "band" member.
    Poco::JSON::Object::Ptr band(const std::string& stageName, unsigned index) {
        return stage(stageName)->getArray("bands")->getObject(index);
    }
    // The defaults snapshot with `edit` applied to it: what the engine's snapshot should read.
    std::string defaultsWith(const std::function<void(Poco::JSON::Object&)>& edit) {
        // Starts from a fresh parse of the defaults every time, so edits never build up across
        // calls. The result is compared textually with paramsSnapshot().
        Poco::JSON::Object::Ptr expected = parse(engine.defaultsJson);
        edit(*expected);
        return compact(expected);
    }

    // Built from a default EngineConfig, so defaultsJson and the first snapshot describe the same
    // state.
    VantorelEngine engine{EngineConfig{}};
};

// --- The reader: order, mapping and what it skips ---------------------------------------------------------------

TEST(PresetReader, AppliesEachStageSwitchFirstThenScalarsSplitsBandsAndSidesInNameOrder) {
    // The preset mixes stages out of name order with values that do not read: texts, nulls,
    // arrays, junk array elements and a band index that is text. It also has non-stage members
    // ("type", "chain", "name") and a name that is no known stage ("zeta").
    const std::string preset = R"({
        "type": "vantorel.params",
        "zeta": {"x": 1},
        "msc": {"side": {"ratio": 3, "enabled": true}, "mid": {"threshold_db": -20}, "splits": [1],
                "bands": [{"gain_db": 1}], "ratio": 2, "enabled": false},
        "agc_r128": {"target_lufs": -14, "enabled": 1},
        "agc": {"target_lufs": -20},
        "eq": {"bands": [{"band": 3, "gain_db": 2}, {"gain_db": 1, "enabled": false}, "junk",
                         {"band": "x", "q": 0.5}, {"band": 0, "enabled": null}],
               "enabled": "true"},
        "mbc": {"splits": [100, "x", 5000, "250", null], "prog": 0.3, "density": true, "enabled": true},
        "glue": {"mid": {"ratio": 4}, "side": {"ratio": 4}, "knee_db": "6", "prog": [1], "ratio": null},
        "chain": ["eq", "glue"],
        "name": "my preset"
    })";
    // -1 is a sentinel: the assertion below only passes if the reader wrote the count.
    int32_t count = -1;
    const std::vector<std::string> calls = record(preset, &count);
    // Stages are visited in name order: agc, agc_r128, eq, glue, mbc, msc, zeta. Within a stage
    // the switch comes first, then scalars by name, then splits, bands and sides. For mbc, splits
    // [100,"x",5000,"250",null] give split0, split2 and split3; "x" and null are dropped but keep
    // their slot numbers. The eq band with "enabled":null produces no call, and msc "mid"/"side"
    // become sides 0 and 1.
    const std::vector<std::string> expected{
        // "agc" sorts before "agc_r128": the values under "agc_r128" are applied last and win.
        "param agc target_lufs -20",
        "enabled agc 1",
        "param agc target_lufs -14",
        // "enabled": "true" is a text, no switch: refused like "no" or "off" would be.
        "band eq 3 gain_db 2",
        "eqband 1 0",
        "band eq 1 gain_db 1",
        // {"band": "x", "q": 0.5} names no band: taking its position could set another band than meant.
        "param glue knee_db 6",  // "mid" and "side" mean something only under "msc"
        "enabled mbc 1",
        "param mbc density 1",
        "param mbc prog 0.3",
        "param mbc split0 100",
        "param mbc split2 5000",
        "param mbc split3 250",
        "enabled msc 0",
        "param msc ratio 2",
        "param msc split0 1",
        "band msc 0 gain_db 1",
        "side 0 threshold_db -20",
        "side 1 enabled 1",
        "side 1 ratio 3",
        "param zeta x 1",
    };
    EXPECT_EQ(calls, expected);
    // Every member holding an object counts, names that are no stage included; "type", "chain" and
    // "name" do not.
    EXPECT_EQ(count, 7);
}

// Each value that is not a number is skipped, and its dotted path is reported. A band whose "band"
// member does not read is dropped whole, so mbc.bands[0] with "0,5" yields only
// "mbc.bands[0].band" and no ratio call.
TEST(PresetReader, ValuesThatAreNotNumbersAreSkippedAndNamedWhereTheyStand) {
    const std::string preset = R"({
        "glue": {"threshold_db": "NaN", "ratio": "2,5", "detector_mode": "abc", "knee_db": "-1.5",
                 "attack_ms": null, "release_ms": 1e-3, "makeup_db": "inf"},
        "mbc": {"splits": [100, "1e400", "0,5"],
                "bands": [{"band": "0,5", "ratio": 3}, {"band": 1, "threshold_db": "NaN", "ratio": 2},
                          {"band": 2.9, "ratio": "4"}]},
        "msc": {"mid": {"ratio": [2], "threshold_db": -20}, "side": {"ratio": {}}}
    })";
    RecordingTarget target;
    std::vector<std::string> skipped;
    // The count is 3 because each of glue, mbc and msc holds an object, however many of its values
    // were refused.
    EXPECT_EQ(applyPresetObject(target, parse(preset), &skipped), 3);
    // "band": 2.9 lands on band 2, and "release_ms": 1e-3 reads as 0.001. "1e400" overflows a
    // double and is refused like the comma text "0,5".
    EXPECT_EQ(target.calls, (std::vector<std::string>{
                                "param glue knee_db -1.5",
                                "param glue release_ms 0.001",
                                "param mbc split0 100",
                                "band mbc 1 ratio 2",
                                "band mbc 2 ratio 4",
                                "side 0 threshold_db -20",
                            }));
    // The paths are grouped by stage in name order; within glue, scalars are listed by key. Splits
    // and bands use their position in the preset's arrays. An empty array or object under msc is
    // named just like a text.
    const std::vector<std::string> expected{
        "glue.attack_ms", "glue.detector_mode", "glue.makeup_db", "glue.ratio", "glue.threshold_db",
        "mbc.splits[1]", "mbc.splits[2]", "mbc.bands[0].band", "mbc.bands[1].threshold_db",
        "msc.mid.ratio", "msc.side.ratio",
    };
    EXPECT_EQ(skipped, expected);
    // Without a list (the audio thread's hook) the same values are skipped, and the dry run names them alike.
    EXPECT_EQ(record(preset), target.calls);
    // The dry run needs no target. It must list exactly the paths the applying run collected.
    EXPECT_EQ(presetValuesNotNumbers(parse(preset)), expected);
}

// A null object is a valid input that yields a count of 0 and touches no setter.
TEST(PresetReader, NullPresetAppliesNothing) {
    RecordingTarget target;
    EXPECT_EQ(applyPresetObject(target, nullptr), 0);
    EXPECT_TRUE(target.calls.empty());
}

// A switch that is null, an array or an object does not stop the stage. The other keys still
// apply, the stage still counts, and exactly one warning names the stage.
TEST(PresetReader, UnreadableSwitchIsLoggedAndTheStageStillApplies) {
    struct Case {
        const char* enabled;
    };
    for (const Case& c : {Case{"null"}, Case{"[true]"}, Case{"{}"}}) {
        SCOPED_TRACE(c.enabled);
        LogRecorder log({kEngineLogger});
        int32_t count = 0;
        // Builds, for example, {"glue":{"enabled":null,"ratio":3}} for the first case.
        const auto calls = record(std::string(R"({"glue":{"enabled":)") + c.enabled + R"(,"ratio":3}})", &count);
        EXPECT_EQ(calls, std::vector<std::string>{"param glue ratio 3"});
        EXPECT_EQ(count, 1);
        const auto warnings = log.texts(kEngineLogger, Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("preset: 'glue' enabled flag not applied: ", 0), 0u) << warnings[0];
    }
}

// A Poco exception thrown from a switch is caught per stage. The warning carries the exception's
// display text, its name and message joined by ": ".
TEST(PresetReader, SwitchThatThrowsALibraryErrorIsLoggedAndTheRestApplies) {
    LogRecorder log({kEngineLogger});
    RecordingTarget target;
    target.onSwitch = [] { throw Poco::IOException("switch refused"); };
    // Both stages count even though both switches throw. agc_r128's values still reach the setter
    // under the name "agc".
    EXPECT_EQ(applyPresetObject(target, parse(R"({"agc_r128":{"enabled":true,"target_lufs":-18},"glue":{"enabled":false}})")), 2);
    EXPECT_EQ(target.calls, std::vector<std::string>{"param agc target_lufs -18"});
    EXPECT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"preset: 'agc' enabled flag not applied: I/O error: switch refused",
                                        "preset: 'glue' enabled flag not applied: I/O error: switch refused"}));
}

// Texts are accepted only as plain decimal numbers. Thousands separators, decimal commas, NaN,
// inf, overflow, empty text, null and containers are all refused.
TEST(PresetReader, JsonNumberReadsBooleansNumbersAndPlainDecimalTextsOnly) {
    struct Case {
        const char* json;  // the value, as the member "v" of an object
        bool readable;
        double expected;
    };
    const Case cases[] = {
        {"true", true, 1.0},        {"false", true, 0.0},       {"-12", true, -12.0},
        {"2.5", true, 2.5},         {"\"250\"", true, 250.0},   {"\"-3.25\"", true, -3.25},
        {"\"1,250.5\"", false, 0.0}, {"\"0,5\"", false, 0.0},  {"\"NaN\"", false, 0.0},
        {"\"inf\"", false, 0.0},    {"\"1e400\"", false, 0.0}, {"\"x\"", false, 0.0},
        {"\"\"", false, 0.0},       {"null", false, 0.0},       {"[1]", false, 0.0},
        {"{\"a\":1}", false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Poco::JSON::Object::Ptr holder = parse(std::string(R"({"v":)") + c.json + "}");
        // 77 is a sentinel: a refused value must leave `out` as it was, and a read one must
        // replace it.
        double out = 77.0;
        EXPECT_EQ(jsonNumber(holder->get("v"), out), c.readable);
        EXPECT_EQ(out, c.readable ? c.expected : 77.0);
    }
}

// --- The engine: application through the setters, seen in the snapshot ----------------------------------------

TEST_F(PresetEngine, OnlyATypeAppliesNothingAndSaysSo) {
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(engine.applyPreset(R"({"type":"vantorel.params"})"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
    EXPECT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"preset: applied 0 stage(s)"});
}

// Moving glue's ratio off its default first lets the test tell "refused" apart from "reset to
// defaults". Each bad text must leave the snapshot equal to `before`.
TEST_F(PresetEngine, TextThatIsNoJsonObjectIsRefusedBeforeAnySetter) {
    engine.setGlueParam("ratio", 3.0);
    const std::string before = engine.paramsSnapshot();
    // The texts are an array, null, an unclosed object, prose, empty text and a bare number. None
    // is a JSON object, so each must give exactly one warning and no "applied" information line.
    for (const char* text : {"[{\"glue\":{\"ratio\":5}}]", "null", "{\"glue\":{\"ratio\":5}", "no json", "", "42"}) {
        SCOPED_TRACE(text);
        LogRecorder log({kEngineLogger});
        EXPECT_FALSE(engine.applyPreset(text));
        EXPECT_EQ(engine.paramsSnapshot(), before);
        const auto warnings = log.texts(kEngineLogger, Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("preset: not valid JSON: ", 0), 0u) << warnings[0];
        EXPECT_TRUE(log.texts(kEngineLogger, Poco::Message::PRIO_INFORMATION).empty());
    }
}

// "chain" in a preset never changes the chain list or the chain order. Objects under unknown names
// ("nosuch", "vst3") still count, giving 2 stages.
TEST_F(PresetEngine, ChainAndUnknownStagesChangeNothingButUnknownObjectsCount) {
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(engine.applyPreset(R"({"chain":["eq","glue"],"nosuch":{"ratio":2},"vst3":{"enabled":true}})"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
    EXPECT_TRUE(engine.chainList.empty());
    EXPECT_EQ(engine.chainOrder(), defaultChainOrder());
    EXPECT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"preset: applied 2 stage(s)"});
}

// The leveller may be named "agc" or "agc_r128" in a preset. The snapshot only ever holds
// "agc_r128".
TEST_F(PresetEngine, LevellerUnderEitherNameAndTheLaterNameWins) {
    struct Case {
        const char* preset;
        double target;
        const char* applied;
    };
    const Case cases[] = {
        {R"({"agc":{"enabled":true,"target_lufs":-20}})", -20.0, "preset: applied 1 stage(s)"},
        {R"({"agc_r128":{"enabled":true,"target_lufs":-20}})", -20.0, "preset: applied 1 stage(s)"},
        {R"({"agc_r128":{"enabled":true,"target_lufs":-14},"agc":{"enabled":true,"target_lufs":-20}})", -14.0,
         "preset: applied 2 stage(s)"},
    };
    // Each case gets a fresh engine, so one case's leveller target cannot carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        VantorelEngine fresh{EngineConfig{}};
        LogRecorder log({kEngineLogger});
        EXPECT_TRUE(fresh.applyPreset(c.preset));
        const auto leveller = parse(fresh.paramsSnapshot())->getObject("agc_r128");
        EXPECT_TRUE(leveller->getValue<bool>("enabled"));
        // In the third case "agc" sorts first and sets -20, then "agc_r128" sets -14. The later
        // name wins, and both objects count.
        EXPECT_EQ(leveller->getValue<double>("target_lufs"), c.target);
        EXPECT_FALSE(parse(fresh.paramsSnapshot())->has("agc"));
        EXPECT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_INFORMATION), std::vector<std::string>{c.applied});
    }
}

// A null switch leaves glue's "enabled" at its default and logs one warning, while ratio 3 and the
// text "8" for knee_db apply.
TEST_F(PresetEngine, NullSwitchIsLoggedAndTheOtherKeysStillApply) {
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(engine.applyPreset(R"({"glue":{"enabled":null,"ratio":3,"knee_db":"8"}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  s.getObject("glue")->set("ratio", 3.0);
                  s.getObject("glue")->set("knee_db", 8.0);
              }));
    ASSERT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_WARNING).size(), 1u);
    EXPECT_EQ(log.texts(kEngineLogger, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"preset: applied 1 stage(s)"});
}

// A stored bank or preset holding texts for numbers: those keys keep what they had (at a start, the
// defaults), the others apply, and one warning names them.
TEST_F(PresetEngine, ValuesThatAreNotNumbersKeepTheirSettingWithOneWarning) {
    // Non-default values are set first so the test can tell "kept what it was" apart from "reset
    // to default".
    engine.setGlueParam("threshold_db", -12.0);
    engine.setGlueParam("ratio", 1.8);
    engine.setGlueParam("detector_mode", 2.0);
    engine.setEqBandParam(1, "gain_db", 0.5);
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(engine.applyPreset(R"({"glue":{"threshold_db":"NaN","ratio":"2,5","detector_mode":"abc","knee_db":"3"},)"
                                   R"("eq":{"bands":[{"band":1,"gain_db":"inf"}]}})"));
    EXPECT_EQ(engine.config.glue.threshold_db, -12.0);
    EXPECT_EQ(engine.config.glue.ratio, 1.8);
    EXPECT_EQ(engine.config.glue.detector_mode, 2);
    EXPECT_EQ(engine.config.glue.knee_db, 3.0);
    EXPECT_EQ(engine.config.eq.bands[1].gain_db, 0.5);
    // One warning lists the refused paths in the preset's terms. The eq path uses the position [0]
    // in the preset's "bands" array, not band index 1.
    EXPECT_EQ(presetTexts(log, Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"preset: 4 value(s) that are not numbers were not applied and keep what they "
                                       "were: eq.bands[0].gain_db, glue.detector_mode, glue.ratio, glue.threshold_db"});
}

// The first element names band 3. The others carry no "band" member and go to the band at their
// position, 1 and 2.
TEST_F(PresetEngine, EqBandsByTheirBandIndexOrByPosition) {
    EXPECT_TRUE(engine.applyPreset(R"({"eq":{"bands":[{"band":3,"gain_db":2},{"gain_db":1},{"enabled":false}]}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  const auto bands = s.getObject("eq")->getArray("bands");
                  bands->getObject(3)->set("gain_db", 2.0);
                  bands->getObject(1)->set("gain_db", 1.0);
                  bands->getObject(2)->set("enabled", false);
              }));
}

// Split slots apply one by one. "x" in slot 1 leaves the default 400 there, and the later preset's
// "250" text reads as 250.
TEST_F(PresetEngine, SplitsBySlotSkippingWhatDoesNotRead) {
    EXPECT_TRUE(engine.applyPreset(R"({"mbc":{"splits":[100,"x",5000]}})"));
    const auto splits = stage("mbc")->getArray("splits");
    EXPECT_EQ(splits->getElement<double>(0), 100.0);
    EXPECT_EQ(splits->getElement<double>(1), 400.0);  // the default stays
    EXPECT_EQ(splits->getElement<double>(2), 5000.0);

    EXPECT_TRUE(engine.applyPreset(R"({"mbc":{"splits":[120,"250"]}})"));
    EXPECT_EQ(stage("mbc")->getArray("splits")->getElement<double>(1), 250.0);
}

// dyneq takes no scalar setter: "ratio" is dropped while "enabled" applies.
TEST_F(PresetEngine, ScalarKeysOfABandOnlyStageAreIgnored) {
    EXPECT_TRUE(engine.applyPreset(R"({"dyneq":{"enabled":true,"ratio":8}})"));
    EXPECT_EQ(engine.paramsSnapshot(),
              defaultsWith([](Poco::JSON::Object& s) { s.getObject("dyneq")->set("enabled", true); }));
}

// "mid" under glue is ignored, while the same member under msc sets side 0's switch and ratio.
TEST_F(PresetEngine, CompressorSidesOnlyUnderTheMidSideStage) {
    EXPECT_TRUE(engine.applyPreset(R"({"msc":{"mid":{"enabled":false,"ratio":4}},"glue":{"mid":{"enabled":false}}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  s.getObject("msc")->getObject("mid")->set("enabled", false);
                  s.getObject("msc")->getObject("mid")->set("ratio", 4.0);
              }));
}

// Every route of the two dispatchers reaches its stage's setter; everything else goes nowhere.
TEST_F(PresetEngine, DispatchersReachEveryStageSetter) {
    struct ScalarCase {
        const char* stage;
        const char* key;
        double value;
        const char* member;  // the snapshot member of the stage
    };
    // Each row is a stage id for the scalar dispatcher, a key and a value, plus the snapshot
    // member the result appears under. The only row where they differ is "agc", which lands in
    // "agc_r128".
    const ScalarCase scalars[] = {
        {"subsonic", "freq", 33.0, "subsonic"},        {"dehum", "freq", 60.0, "dehum"},
        {"declip", "threshold", 0.9, "declip"},        {"dehiss", "range_db", -7.0, "dehiss"},
        {"phase", "freq", 150.0, "phase"},             {"desser", "freq", 7000.0, "desser"},
        {"mbagc", "range_db", 5.0, "mbagc"},           {"stereo", "width", 1.4, "stereo"},
        {"bassmono", "freq", 90.0, "bassmono"},        {"mbc", "prog", 0.4, "mbc"},
        {"softclip", "threshold_db", -4.0, "softclip"}, {"brickwall", "ceiling_db", -2.0, "brickwall"},
        {"glue", "ratio", 3.0, "glue"},                {"expander", "ratio", 3.0, "expander"},
        {"agc", "target_lufs", -19.0, "agc_r128"},     {"delos", "amount_db", -20.0, "delos"},
        {"bassdrive", "drive", 1.5, "bassdrive"},      {"bassmax", "warmth_db", -30.0, "bassmax"},
        {"natdyn", "amount", 0.25, "natdyn"},          {"truebass", "sub_db", -40.0, "truebass"},
        {"exciter", "mix_db", -30.0, "exciter"},       {"autoeq", "strength", 0.8, "autoeq"},
    };
    // Every row must show its value in the snapshot straight after its own dispatch.
    for (const ScalarCase& c : scalars) {
        SCOPED_TRACE(c.stage);
        setStageParam(engine, c.stage, c.key, c.value);
        EXPECT_EQ(stage(c.member)->getValue<double>(c.key), c.value);
    }

    struct BandCase {
        const char* stage;
        const char* key;
        double value;
    };
    // Every stage here takes band 2 through the band dispatcher. The value is read back from
    // position 2 of that stage's "bands" array.
    const BandCase bands[] = {
        {"dehiss", "q", 2.0},         {"mbagc", "target_dbfs", -30.0}, {"dyneq", "ratio", 4.0},
        {"mbc", "makeup_db", 2.0},    {"eq", "gain_db", -3.0},         {"autoeq", "target_rel_db", -2.0},
    };
    for (const BandCase& c : bands) {
        SCOPED_TRACE(c.stage);
        setBandParam(engine, c.stage, 2, c.key, c.value);
        EXPECT_EQ(band(c.stage, 2)->getValue<double>(c.key), c.value);
    }

    // Stages without a scalar setter, the preset name of the leveller (the reader maps it, not the
    // dispatcher), plug-in slots and foreign ids; stages without bands.
    const std::string before = engine.paramsSnapshot();
    // These ids get no scalar route: band-only stages, msc, a plug-in slot, an unknown id,
    // "agc_r128" and a wrongly cased "Glue". The dispatcher matches names exactly.
    for (const char* id : {"dyneq", "eq", "msc", "vst3", "agc_r128", "nosuch", "Glue"}) {
        for (const char* key : {"ratio", "gain_db", "threshold_db", "target_lufs", "freq"}) setStageParam(engine, id, key, 1.0);
    }
    // These ids get no band route: stages without bands, "agc", an unknown id and a wrongly cased
    // "Eq".
    for (const char* id : {"glue", "msc", "agc", "subsonic", "Eq", "nosuch"}) {
        for (const char* key : {"ratio", "gain_db", "threshold_db", "freq", "enabled"}) setBandParam(engine, id, 1, key, 0.0);
    }
    EXPECT_EQ(engine.paramsSnapshot(), before);
}

// --- Overlay over the defaults ---------------------------------------------------------------------------------

// An engine moved away from its defaults in several stages.
void disturb(VantorelEngine& engine) {
    // Seven setters spread over glue, the leveller, eq, mbc and msc's side 1. The overlay tests
    // can then check that every one is undone.
    engine.setStageEnabled("glue", true);
    engine.setGlueParam("ratio", 4.0);
    engine.setStageEnabled("agc", true);
    engine.setAgcParam("target_lufs", -12.0);
    engine.setEqBandParam(2, "gain_db", 5.0);
    engine.setMbcBandParam(8, "ratio", 10.0);
    engine.setMscSideParam(1, "enabled", 0.0);
}

// An empty overlay merges to the plain defaults, and applying them resets every stage. 25 is the
// number of stage objects the engine reads in its defaults.
TEST_F(PresetEngine, EmptyOverlayPutsEveryStageBackToItsDefaults) {
    disturb(engine);
    ASSERT_NE(engine.paramsSnapshot(), engine.defaultsJson);
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(engine.applyPresetOverlay("{}"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
    EXPECT_EQ(presetTexts(log, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"preset: applied 25 stage(s)"});
}

// The overlay replaces the whole state, not just the named stage. Every change made by disturb is
// gone, and only brickwall differs from the defaults.
TEST_F(PresetEngine, OverlayNamingOneStageLeavesEverythingElseAtItsDefaults) {
    disturb(engine);
    EXPECT_TRUE(engine.applyPresetOverlay(R"({"brickwall":{"enabled":true,"ceiling_db":-1.2}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  s.getObject("brickwall")->set("enabled", true);
                  s.getObject("brickwall")->set("ceiling_db", -1.2);
              }));
}

// Each overlay starts again from the defaults. After the second overlay, band 2's gain from the
// first is gone and only position 0 changed.
TEST_F(PresetEngine, OverlayBandsMatchByBandIndexOrPosition) {
    EXPECT_TRUE(engine.applyPresetOverlay(R"({"eq":{"bands":[{"band":2,"gain_db":4}]}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  s.getObject("eq")->getArray("bands")->getObject(2)->set("gain_db", 4.0);
              }));
    EXPECT_TRUE(engine.applyPresetOverlay(R"({"eq":{"bands":[{"gain_db":4}]}})"));
    EXPECT_EQ(engine.paramsSnapshot(), defaultsWith([](Poco::JSON::Object& s) {
                  s.getObject("eq")->getArray("bands")->getObject(0)->set("gain_db", 4.0);
              }));
}

// The defaults hold no band 12, so the merge appends it as a tenth element. The reader then passes
// index 12 to the band setter once.
TEST_F(PresetEngine, OverlayBandBeyondTheDefaultsIsAppendedAndGoesToTheBandSetter) {
    const std::string merged = overlayOverDefaults(engine, R"({"mbc":{"bands":[{"band":12,"ratio":3}]}})");
    const auto bands = parse(merged)->getObject("mbc")->getArray("bands");
    ASSERT_EQ(bands->size(), 10u);
    EXPECT_EQ(compact(bands->getObject(9)), R"({"band":12,"ratio":3})");

    RecordingTarget target;
    applyPresetObject(target, parse(merged));
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "band mbc 12 ratio 3"), 1);

    // The band setter refuses the index: nothing beyond the defaults changes.
    EXPECT_TRUE(engine.applyPreset(merged));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
}

// Plain array elements replace by position. Three overlay splits change slots 0 to 2, and the
// array keeps its default length and later values.
TEST_F(PresetEngine, OverlaySplitsReplaceTheirSlotsAndKeepTheRest) {
    const auto defaults = parse(engine.defaultsJson)->getObject("mbc")->getArray("splits");
    const auto splits = parse(overlayOverDefaults(engine, R"({"mbc":{"splits":[100,300,1000]}})"))
                            ->getObject("mbc")
                            ->getArray("splits");
    ASSERT_EQ(splits->size(), defaults->size());
    EXPECT_EQ(splits->getElement<double>(0), 100.0);
    EXPECT_EQ(splits->getElement<double>(1), 300.0);
    EXPECT_EQ(splits->getElement<double>(2), 1000.0);
    for (unsigned i = 3; i < splits->size(); ++i) EXPECT_EQ(splits->getElement<double>(i), defaults->getElement<double>(i));
}

// The overlay's "type" and "chain" are not merged in. The result keeps the defaults' "type" and
// has no "chain" member.
TEST_F(PresetEngine, OverlayTypeAndChainNeverReachTheMergedText) {
    const auto merged = parse(overlayOverDefaults(engine, R"({"type":"mine","chain":["eq"],"glue":{"ratio":3}})"));
    EXPECT_EQ(merged->getValue<std::string>("type"), "vantorel.params");  // the defaults' own
    EXPECT_FALSE(merged->has("chain"));
    EXPECT_EQ(merged->getObject("glue")->getValue<double>("ratio"), 3.0);
}

// "agc" is merged as a member of its own next to the defaults' "agc_r128". When applied, "agc"
// sorts first and the default "agc_r128" values are applied after it, so the leveller ends at its
// defaults.
TEST_F(PresetEngine, OverlayNamingTheLevellerAgcLeavesItAtItsDefaults) {
    const auto merged = parse(overlayOverDefaults(engine, R"({"agc":{"enabled":true,"target_lufs":-14}})"));
    EXPECT_TRUE(merged->has("agc"));
    EXPECT_TRUE(merged->has("agc_r128"));
    EXPECT_TRUE(engine.applyPresetOverlay(R"({"agc":{"enabled":true,"target_lufs":-14}})"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
}

// A broken overlay still resets the engine and returns false. Three lines appear in order: the
// merge warning, the count from applying the defaults, and the JSON warning from applying the
// broken text itself.
TEST_F(PresetEngine, OverlayThatIsNoJsonResetsToTheDefaultsAndReportsFailure) {
    disturb(engine);
    LogRecorder log({kEngineLogger});
    EXPECT_FALSE(engine.applyPresetOverlay("{\"glue\":"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
    const auto lines = presetLines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text.rfind("preset overlay could not be merged over the defaults: ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].text, "preset: applied 25 stage(s)");
    EXPECT_EQ(lines[2].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[2].text.rfind("preset: not valid JSON: ", 0), 0u) << lines[2].text;
}

// An array overlay merges to an empty string, yet the defaults are still applied, and
// applyPresetOverlay reports failure.
TEST_F(PresetEngine, OverlayThatIsAnArrayAppliesTheDefaultsAndFails) {
    disturb(engine);
    EXPECT_TRUE(overlayOverDefaults(engine, "[]").empty());
    EXPECT_FALSE(engine.applyPresetOverlay(R"([{"glue":{"ratio":3}}])"));
    EXPECT_EQ(engine.paramsSnapshot(), engine.defaultsJson);
}

// --- Merge rules -------------------------------------------------------------------------------------------------

TEST(PresetMerge, MergeRulesForObjectsArraysAndValues) {
    struct Case {
        const char* destination;
        const char* source;
        const char* merged;
    };
    const Case cases[] = {
        // objects recurse; members only the destination has stay
        {R"({"a":{"x":1,"y":2},"b":3})", R"({"a":{"y":5,"z":6}})", R"({"a":{"x":1,"y":5,"z":6},"b":3})"},
        // an object replaces a value that is no object, and is added where there is nothing
        {R"({"a":1})", R"({"a":{"x":1},"c":{"y":2}})", R"({"a":{"x":1},"c":{"y":2}})"},
        // a value replaces an object; an array replaces a value that is no array
        {R"({"a":{"x":1},"b":2})", R"({"a":7,"b":[1]})", R"({"a":7,"b":[1]})"},
        // plain elements replace by position and extend
        {R"({"s":[1,2,3]})", R"({"s":[9,8,7,6]})", R"({"s":[9,8,7,6]})"},
        {R"({"s":[1,2,3]})", R"({"s":[9]})", R"({"s":[9,2,3]})"},
        // objects without "band" merge by position, replace a plain element there, and extend
        {R"({"b":[{"q":1},5]})", R"({"b":[{"g":2},{"g":3},{"g":4}]})", R"({"b":[{"g":2,"q":1},{"g":3},{"g":4}]})"},
        // banded objects find their band wherever it stands, passing over elements that cannot match
        {R"({"b":[7,{"g":0},{"band":"x"},{"band":2,"g":0},{"band":1,"g":0}]})",
         R"({"b":[{"band":1,"g":1},{"band":"2","g":2}]})",
         R"({"b":[7,{"g":0},{"band":"x"},{"band":"2","g":2},{"band":1,"g":1}]})"},
        // a band that matches nothing, or whose index does not read, is appended
        {R"({"b":[{"band":0}]})", R"({"b":[{"band":5,"g":1},{"band":"x","g":2}]})",
         R"({"b":[{"band":0},{"band":5,"g":1},{"band":"x","g":2}]})"},
    };
    // For example, [1,2,3] merged with [9] replaces position 0 only, giving [9,2,3]. Merged with
    // [9,8,7,6], it replaces all three and appends 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto destination = parse(c.destination);
        mergeJson(destination, parse(c.source));
        EXPECT_EQ(compact(destination), c.merged);
    }

    // A null on either side of mergeJson or mergeBands must do nothing and must not throw. The
    // destination stays {"a":1}.
    const auto destination = parse(R"({"a":1})");
    mergeJson(destination, nullptr);
    mergeJson(nullptr, destination);
    mergeBands(nullptr, new Poco::JSON::Array);
    mergeBands(new Poco::JSON::Array, nullptr);
    EXPECT_EQ(compact(destination), R"({"a":1})");
}

// --- Stage reload ---------------------------------------------------------------------------------------------------

TEST_F(PresetEngine, ReloadPutsOnlyTheNamedStageBackToTheMergedValues) {
    disturb(engine);
    const std::string overlay = R"({"agc_r128":{"enabled":true,"target_lufs":-14},"glue":{"ratio":2}})";
    EXPECT_TRUE(reloadStage(engine, "agc", overlay));
    auto levelled = stage("agc_r128");
    EXPECT_TRUE(levelled->getValue<bool>("enabled"));
    EXPECT_EQ(levelled->getValue<double>("target_lufs"), -14.0);
    EXPECT_EQ(stage("glue")->getValue<double>("ratio"), 4.0);  // untouched: only the leveller reloads

    // The equaliser back to its defaults, with no overlay; the leveller keeps what the reload gave it.
    EXPECT_TRUE(reloadStage(engine, "eq", ""));
    const auto defaults = parse(engine.defaultsJson);
    EXPECT_EQ(compact(stage("eq")), compact(defaults->getObject("eq")));
    EXPECT_EQ(stage("agc_r128")->getValue<double>("target_lufs"), -14.0);
    EXPECT_NE(compact(stage("mbc")), compact(defaults->getObject("mbc")));
}

// An overlay that does not parse is dropped with one warning. The reload still uses the defaults
// and succeeds, and glue keeps disturb's ratio.
TEST_F(PresetEngine, ReloadWithAnOverlayThatIsNoJsonReloadsFromTheDefaults) {
    disturb(engine);
    LogRecorder log({kEngineLogger});
    EXPECT_TRUE(reloadStage(engine, "eq", "{not json"));
    EXPECT_EQ(compact(stage("eq")), compact(parse(engine.defaultsJson)->getObject("eq")));
    EXPECT_EQ(stage("glue")->getValue<double>("ratio"), 4.0);
    const auto warnings = log.texts(kEngineLogger, Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("preset overlay could not be merged, the defaults stay: ", 0), 0u) << warnings[0];
}

// Each case must return false, leave the snapshot as it was and log nothing at all.
TEST_F(PresetEngine, ReloadOfAStageTheEngineDoesNotHaveFailsAndChangesNothing) {
    disturb(engine);
    const std::string before = engine.paramsSnapshot();
    struct Case {
        const char* id;
        const char* overlay;
    };
    // {"glue":5} replaces glue's default object with a plain value during the merge, so no object
    // remains to reload.
    const Case cases[] = {
        {"vst2", R"({"glue":{"ratio":2}})"},
        {"nope-stage", R"({"glue":{"ratio":2}})"},
        {"agc_r128x", ""},
        {"type", ""},   // a member of the snapshot, but no stage
        // A stored preset may carry any name: that does not make it a stage.
        {"nope-stage", R"({"nope-stage":{"enabled":true,"ratio":2}})"},
        // A preset that holds no object for a real stage leaves nothing to reload.
        {"glue", R"({"glue":5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.overlay);
        LogRecorder log({kEngineLogger});
        EXPECT_FALSE(reloadStage(engine, c.id, c.overlay));
        EXPECT_EQ(engine.paramsSnapshot(), before);
        EXPECT_TRUE(log.lines().empty());
    }
}

// Defaults that name the leveller "agc" still reload it into "agc_r128". Defaults that do not
// parse make the reload fail with one "reloadStage failed" warning and no change.
TEST_F(PresetEngine, ReloadFallsBackToAnAgcMemberAndFailsCleanlyOnUnreadableDefaults) {
    // Defaults written by something that named the leveller "agc": the reload still finds it.
    engine.defaultsJson = R"({"agc":{"enabled":true,"target_lufs":-20},"type":"vantorel.params"})";
    EXPECT_TRUE(reloadStage(engine, "agc", ""));
    EXPECT_EQ(stage("agc_r128")->getValue<double>("target_lufs"), -20.0);

    const std::string before = engine.paramsSnapshot();
    engine.defaultsJson = "{broken";
    LogRecorder log({kEngineLogger});
    EXPECT_FALSE(reloadStage(engine, "glue", R"({"glue":{"ratio":2}})"));
    EXPECT_EQ(engine.paramsSnapshot(), before);
    const auto warnings = log.texts(kEngineLogger, Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("reloadStage failed: ", 0), 0u) << warnings[0];
}

// --- The audio thread's hand-off --------------------------------------------------------------------------------------

TEST(PresetBankHandOff, AudioThreadAppliesTheParkedPresetThroughTheReader) {
    VantorelEngine engine{EngineConfig{}};
    constexpr uint32_t kFrames = 256;
    // Prepares the engine to run blocks of kFrames without a device. The test then reaches into
    // engine.state.
    engine.prepareOffline(kFrames);
    DspState& s = *engine.state;
    s.parkedPreset = parse(R"({"glue":{"enabled":true,"ratio":3},"eq":{"bands":[{"band":1,"gain_db":2}]},"chain":[]})");
    s.parkedOrderValid = false;
    // Setting Requested is what makes the next processBlock take the parked preset.
    engine.bankHandshake = FrameSyncState::Requested;
    {
        // The requester holds the parameter mutex while the audio thread applies the preset for it.
        std::lock_guard<std::mutex> held(engine.paramsMutex);
        // Silent input of two values per frame. Only the hand-off matters here, not the audio.
        const std::vector<float> in(kFrames * 2, 0.0f);
        std::vector<float> out(in.size());
        engine.processBlock(out.data(), in.data(), kFrames, 0);
    }
    // Done shows the block took the preset. The count of 2 covers glue and eq, since "chain" holds
    // no object. paramsHeld, from the lock header, must be clear after the block.
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(s.parkedStagesApplied, 2);
    EXPECT_FALSE(paramsHeld);
    const auto snapshot = parse(engine.paramsSnapshot());
    EXPECT_TRUE(snapshot->getObject("glue")->getValue<bool>("enabled"));
    EXPECT_EQ(snapshot->getObject("glue")->getValue<double>("ratio"), 3.0);
    EXPECT_EQ(snapshot->getObject("eq")->getArray("bands")->getObject(1)->getValue<double>("gain_db"), 2.0);
}

} // namespace

} // namespace preset_application_test
} // namespace
