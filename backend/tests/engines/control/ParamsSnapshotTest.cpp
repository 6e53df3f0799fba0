/*
 * Checks the parameter snapshot text built from an engine config plus live measurements. The text
 * must be compact, with stage members in sorted order and a type tag. The tests pin the JSON type
 * of each kind of value: stage switches are booleans, switches inside a stage are numbers, and
 * bands, splits and compressor halves have fixed shapes. Live values come in through
 * SnapshotLiveValues, and non-finite ones are written as 0 so the text still parses.
 * snapshotWithChain takes finished snapshot text and adds a chain array at its sorted place. It
 * changes nothing else, and it throws on text that is not a JSON object.
 */
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamsSnapshot.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {
namespace params_snapshot_test {
namespace {

Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Collects the member names as the parsed object reports them. The tests compare these names with
// alphabetical lists.
std::vector<std::string> memberNames(const Poco::JSON::Object& object) {
    std::vector<std::string> names;
    object.getNames(names);
    return names;
}

TEST(ParamsSnapshotTest, DefaultEngineHasTheSortedStageMembersAndNoChain) {
    const std::string text = paramsSnapshotText(EngineConfig{}, SnapshotLiveValues{});
    // There is no space, newline or tab anywhere, which also holds inside every string value of
    // the snapshot.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << "written compactly";

    const auto root = parse(text);
    const std::vector<std::string> expected{
        "agc_r128", "autoeq",   "bassdrive", "bassmax", "bassmono", "brickwall", "declip",   "dehiss", "dehum",
        "delos",    "desser",   "dyneq",     "eq",      "exciter",  "expander",  "glue",     "mbagc",  "mbc",
        "msc",      "natdyn",   "phase",     "softclip", "stereo",  "subsonic",  "truebass", "type"};
    EXPECT_EQ(memberNames(*root), expected);
    EXPECT_EQ(root->getValue<std::string>("type"), "vantorel.params");
    // The AGC stage is written as agc_r128, even though its chain id is "agc".
    EXPECT_FALSE(root->has("agc"));
    EXPECT_FALSE(root->has("chain"));

    // The text itself lists the members in sorted order, not only the parsed object (a nested key of
    // the same name may come earlier, so each search starts after the previous member).
    size_t last = 0;
    for (const std::string& name : expected) {
        const size_t at = text.find("\"" + name + "\":", last);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }

    for (const std::string& name : expected) {
        if (name == "type") continue;
        const auto stage = root->getObject(name);
        ASSERT_TRUE(stage) << name;
        ASSERT_TRUE(stage->get("enabled").isBoolean()) << name;
        // In a default config every stage, including each one listed here, starts switched off.
        EXPECT_FALSE(stage->getValue<bool>("enabled")) << name;
    }
}

TEST(ParamsSnapshotTest, SwitchesInsideStagesAreNumbersWhileEnabledFlagsAreBooleans) {
    EngineConfig config;
    // Config flags inside a stage come out as numbers 1 or 0, and the member auto_ is written
    // under the key "auto".
    config.subsonic.lp_enabled = true;
    config.delos.auto_ = false;
    const auto root = parse(paramsSnapshotText(config, SnapshotLiveValues{}));

    struct Case {
        const char* stage;
        const char* key;
        double value;
    };
    const Case cases[] = {
        {"subsonic", "lp_enabled", 1.0}, {"delos", "auto", 0.0},     {"stereo", "dynamic", 1.0},
        {"brickwall", "oversample", 1.0}, {"dehum", "harmonics", 3.0}, {"phase", "stages", 4.0},
        {"bassmono", "order", 2.0},       {"bassdrive", "mode", 2.0},  {"exciter", "mode", 2.0},
        {"bassmax", "opto_speed", 1.0},   {"glue", "detector_mode", 0.0},
    };
    for (const Case& c : cases) {
        const auto value = root->getObject(c.stage)->get(c.key);
        EXPECT_TRUE(value.isNumeric()) << c.stage << "." << c.key;
        EXPECT_FALSE(value.isBoolean()) << c.stage << "." << c.key;
        EXPECT_EQ(value.convert<double>(), c.value) << c.stage << "." << c.key;
    }
}

TEST(ParamsSnapshotTest, BandsSidesAndSplitsHaveTheirShapes) {
    const auto root = parse(paramsSnapshotText(EngineConfig{}, SnapshotLiveValues{}));

    struct BandCase {
        const char* stage;
        size_t count;
    };
    // These are the band counts per stage. Every band is numbered 0 to n-1 as an integer and is
    // enabled by default.
    for (const BandCase& c : {BandCase{"dehiss", 8}, BandCase{"mbc", 9}, BandCase{"mbagc", 9},
                              BandCase{"autoeq", 9}, BandCase{"dyneq", 4}, BandCase{"eq", 4}}) {
        const auto bands = root->getObject(c.stage)->getArray("bands");
        ASSERT_TRUE(bands) << c.stage;
        ASSERT_EQ(bands->size(), c.count) << c.stage;
        for (size_t i = 0; i < c.count; ++i) {
            const auto band = bands->getObject(static_cast<unsigned>(i));
            EXPECT_TRUE(band->get("band").isInteger()) << c.stage;
            EXPECT_EQ(band->getValue<int>("band"), static_cast<int>(i)) << c.stage;
            EXPECT_TRUE(band->get("enabled").isBoolean()) << c.stage;
            EXPECT_TRUE(band->getValue<bool>("enabled")) << c.stage;
        }
    }

    const auto mbc = root->getObject("mbc");
    EXPECT_TRUE(mbc->get("band_count").isInteger());
    EXPECT_EQ(mbc->getValue<int>("band_count"), 9);
    EXPECT_TRUE(mbc->getArray("bands")->getObject(0)->get("detector_mode").isInteger());
    EXPECT_EQ(mbc->getArray("splits")->size(), 8u);
    // This is the last of the eight crossover frequencies between the nine mbc bands.
    EXPECT_DOUBLE_EQ(mbc->getArray("splits")->getElement<double>(7), 13500.0);

    const auto eqBand = root->getObject("eq")->getArray("bands")->getObject(3);
    EXPECT_TRUE(eqBand->get("type").isInteger());
    EXPECT_EQ(eqBand->getValue<int>("type"), 2);
    EXPECT_DOUBLE_EQ(eqBand->getValue<double>("freq"), 10000.0);

    const auto mbagc = root->getObject("mbagc");
    EXPECT_EQ(mbagc->getArray("splits")->size(), 8u);
    for (int i = 0; i < 8; ++i) {
        // The members split0 to split7 mirror the splits array element for element.
        EXPECT_DOUBLE_EQ(mbagc->getValue<double>("split" + std::to_string(i)),
                         mbagc->getArray("splits")->getElement<double>(i));
    }
    EXPECT_TRUE(mbagc->getArray("bands")->getObject(0)->has("trim_db"));

    const auto autoeq = root->getObject("autoeq");
    EXPECT_EQ(autoeq->getArray("splits")->size(), 8u);
    EXPECT_TRUE(autoeq->get("measuring").isBoolean());
    EXPECT_TRUE(autoeq->has("makeup_db"));
    const auto autoeqBand = autoeq->getArray("bands")->getObject(0);
    EXPECT_TRUE(autoeqBand->has("measured_rel_db"));
    EXPECT_TRUE(autoeqBand->has("gain_db"));

    const auto msc = root->getObject("msc");
    for (const char* half : {"mid", "side"}) {
        const auto side = msc->getObject(half);
        ASSERT_TRUE(side) << half;
        EXPECT_TRUE(side->get("enabled").isBoolean()) << half;
        EXPECT_TRUE(side->get("detector_mode").isInteger()) << half;
        EXPECT_EQ(memberNames(*side), (std::vector<std::string>{"attack_ms", "detector_mode", "enabled",
                                                                "makeup_db", "prog", "ratio", "release_ms",
                                                                "threshold_db"}));
    }
    // The two halves have different default ratios, so a swap of mid and side would show here.
    EXPECT_DOUBLE_EQ(msc->getObject("side")->getValue<double>("ratio"), 2.0);
    EXPECT_DOUBLE_EQ(msc->getObject("mid")->getValue<double>("ratio"), 3.0);
}

TEST(ParamsSnapshotTest, StageObjectsCarryExactlyTheirKeys) {
    const auto root = parse(paramsSnapshotText(EngineConfig{}, SnapshotLiveValues{}));
    struct Case {
        const char* stage;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"subsonic", {"enabled", "freq", "lp_enabled", "lp_freq", "q"}},
        {"dehum", {"enabled", "freq", "harmonics", "q"}},
        {"declip", {"enabled", "threshold"}},
        {"dehiss",
         {"attack_ms", "bands", "enabled", "floor_track_ms", "range_db", "ratio", "release_ms",
          "threshold_offset_db"}},
        {"agc_r128",
         {"boost_below_lu", "boost_db", "boost_rate", "down_db_per_s", "enabled", "gate_lufs", "max_atten_db",
          "max_gain_db", "target_lufs", "tolerance_lu", "up_db_per_s", "window_s"}},
        {"natdyn",
         {"amount", "attack_ms", "enabled", "guard", "hi_split", "hi_weight", "lo_split", "lo_weight", "max_db",
          "mid_weight", "punch_ms", "release_ms", "thresh_db"}},
        {"glue",
         {"attack_ms", "detector_mode", "enabled", "knee_db", "makeup_db", "prog", "ratio", "release_ms",
          "sc_hp_hz", "threshold_db"}},
        {"mbagc",
         {"bands", "enabled", "range_db", "split0", "split1", "split2", "split3", "split4", "split5", "split6",
          "split7", "splits", "track_db_per_s"}},
        {"autoeq",
         {"bands", "enabled", "gate_dbfs", "makeup_db", "measuring", "range_db", "speed_db_per_s", "splits",
          "strength"}},
        {"mbc", {"band_count", "bands", "density", "enabled", "prog", "splits"}},
        {"msc", {"enabled", "mid", "side"}},
    };
    // These lists are exact, so adding or removing a key in one of these stages means updating its
    // list here.
    for (const Case& c : cases) EXPECT_EQ(memberNames(*root->getObject(c.stage)), c.keys) << c.stage;
}

TEST(ParamsSnapshotTest, LiveValuesAreWrittenAndNonFiniteOnesStayValidJson) {
    SnapshotLiveValues live;
    live.mbagcTrimDb[4] = -1.5;
    live.autoeqMeasuredRelDb[2] = -7.25;
    live.autoeqGainDb[8] = 0.5;
    // NaN and infinity are fed in. The checks below show both come back as 0.0.
    live.autoeqMakeupDb = std::numeric_limits<double>::quiet_NaN();
    live.autoeqGainDb[0] = std::numeric_limits<double>::infinity();
    live.autoeqMeasuring = true;

    const std::string text = paramsSnapshotText(EngineConfig{}, live);
    // Neither lowercase spelling of a non-finite number appears in the text.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    const auto root = parse(text);
    EXPECT_DOUBLE_EQ(root->getObject("mbagc")->getArray("bands")->getObject(4)->getValue<double>("trim_db"), -1.5);
    const auto autoeq = root->getObject("autoeq");
    EXPECT_DOUBLE_EQ(autoeq->getArray("bands")->getObject(2)->getValue<double>("measured_rel_db"), -7.25);
    EXPECT_DOUBLE_EQ(autoeq->getArray("bands")->getObject(8)->getValue<double>("gain_db"), 0.5);
    EXPECT_DOUBLE_EQ(autoeq->getArray("bands")->getObject(0)->getValue<double>("gain_db"), 0.0);
    EXPECT_DOUBLE_EQ(autoeq->getValue<double>("makeup_db"), 0.0);
    EXPECT_TRUE(autoeq->getValue<bool>("measuring"));
}

TEST(ParamsSnapshotTest, ChainIsInsertedInItsSortedPlace) {
    const std::string plain = paramsSnapshotText(EngineConfig{}, SnapshotLiveValues{});
    const std::vector<std::string> chain{"subsonic", "eq", "brickwall"};
    const std::string text = snapshotWithChain(plain, chain);

    auto root = parse(text);
    const auto ids = root->getArray("chain");
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(ids->getElement<std::string>(1), "eq");
    // "chain" sorts after "bassmono" and before "declip", so it lands between those two members.
    EXPECT_LT(text.find("\"bassmono\":"), text.find("\"chain\":"));
    EXPECT_LT(text.find("\"chain\":"), text.find("\"declip\":"));

    // Everything else survives the round trip unchanged.
    root->remove("chain");
    std::ostringstream again;
    root->stringify(again);
    // With chain removed, writing the object out again reproduces the plain text byte for byte.
    EXPECT_EQ(again.str(), plain);

    EXPECT_ANY_THROW(snapshotWithChain("not json", chain));
    // Non-JSON text and a JSON array both throw, because the insertion needs a top-level object.
    EXPECT_ANY_THROW(snapshotWithChain("[1,2]", chain));
}

} // namespace
} // namespace params_snapshot_test
} // namespace vantorel
