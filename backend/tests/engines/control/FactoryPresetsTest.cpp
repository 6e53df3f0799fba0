// The factory preset catalogue: entries, look-up with retired ids, the composed preset texts checked
// against the engine's snapshot keys and a table of their values, and each preset applied over the
// defaults and read back through the snapshot and the chain order.
#include "engines/control/ChainOrder.h"
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {
namespace factory_presets_test {
using namespace vantorel;

namespace {

// Parses a whole text as a JSON object. The extract throws if the top level is not an object, so
// this is used only on object texts.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Writes a value back out compactly, so structured members can be compared as strings.
std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// The parser keeps nested objects and arrays inside Var as Object::Ptr and Array::Ptr, so these
// type checks and extracts name those pointer types.
bool isObject(const Poco::Dynamic::Var& v) { return v.type() == typeid(Poco::JSON::Object::Ptr); }
bool isArray(const Poco::Dynamic::Var& v) { return v.type() == typeid(Poco::JSON::Array::Ptr); }
Poco::JSON::Object::Ptr object(const Poco::Dynamic::Var& v) { return v.extract<Poco::JSON::Object::Ptr>(); }
Poco::JSON::Array::Ptr array(const Poco::Dynamic::Var& v) { return v.extract<Poco::JSON::Array::Ptr>(); }

// Numbers as doubles, booleans as 1 or 0.
double numeric(const Poco::Dynamic::Var& v) {
    // Booleans are tested first and mapped to 1.0 or 0.0. This lets a preset's true match a
    // snapshot switch stored as the number 1 when leaves are compared numerically.
    if (v.type() == typeid(bool)) return v.extract<bool>() ? 1.0 : 0.0;
    return v.convert<double>();
}

// A leaf value here is a number or a boolean. Strings, null, objects and arrays are not scalars.
bool isScalar(const Poco::Dynamic::Var& v) { return v.type() == typeid(bool) || v.isNumeric(); }

std::vector<std::string> chainOf(const Poco::JSON::Object::Ptr& preset) {
    std::vector<std::string> ids;
    const auto chain = preset->getArray("chain");
    // The chain test guards the pointer, so a preset without a chain array gives an empty list
    // instead of a failure.
    for (unsigned i = 0; chain && i < chain->size(); ++i) ids.push_back(chain->getElement<std::string>(i));
    return ids;
}

const std::string& defaultsText() {
    // The defaults text comes once from an engine built with a default config. It is kept in a
    // function-local static, so later tests reuse it without building another engine.
    static const std::string text = VantorelEngine{EngineConfig{}}.defaultsJson;
    return text;
}

// --- Catalogue and look-up --------------------------------------------------------------------------------------

TEST(FactoryPresetCatalogue, SevenEntriesInOrderWithTheirLabelsAndDescriptions) {
    struct Entry {
        const char* id;
        const char* label;
        const char* description;
    };
    // Index i here must match catalogue entry i. Id and label can differ: entry "loud" carries the
    // label "Stream", and look-up goes by id only.
    const Entry expected[] = {
        {"music", "Broadcast Music",
         "Der Broadcast-Sound: definierte Multiband-Kompression, Glue-Kompression, AGC-Programmebener vor dem "
         "Multiband auf -16 LUFS."},
        {"classic", "Classic",
         "Grosse Dynamik bleibt: sanfte Pegelfuehrung auf -20 LUFS, kein Multiband, kein Clipper, kein Exciter."},
        {"powerful", "Powerful",
         "Maximal warm, satt und druckvoll: mehr Bass und Waerme als die Quelle, die Hoehen wie im Original. "
         "Sub-Harmonik (TrueBass), Bass-Resonator & Roehrenwaerme (BassMax), Oberton-Drive (BassDrive), "
         "9-Band-Multiband, M/S-Kompression und Glue hinter der R128-Regelung auf -15 LUFS."},
        {"signature", "Signature",
         "Lebendig und bassstark: mehr Bass und mehr Punch als die Quelle, die Hoehen wie im Original. R128-Leveler "
         "vorn auf -15 LUFS, Natural Vantorel mit Schwerpunkt auf Kick und Bass, Multiband nur als Spitzenschutz."},
        {"speech", "Speech",
         "Wortprogramm: Gate gegen Studiogeraeusche, De-Esser, sauber gelevelte Pegelfuehrung auf -18 LUFS. Kein "
         "Exciter, keine Verbreiterung."},
        {"loud", "Stream",
         "Dichte Kette auf -14 LUFS fuer die Plattform-Normalisierung. Mehr Reserve unter Vollaussteuerung, weil "
         "verlustbehaftete Encoder eigene Ueberschwinger erzeugen."},
        {"transparent", "Transparent",
         "Nur Schutz: Subsonic-Filter und True-Peak-Limiter. Die Dynamik bleibt, wie sie ankommt -- der "
         "Vergleichspunkt fuer alle anderen Presets."},
    };
    const std::vector<FactoryPreset>& presets = factoryPresets();
    ASSERT_EQ(presets.size(), std::size(expected));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(presets[i].id, expected[i].id);
        EXPECT_EQ(presets[i].label, expected[i].label);
        EXPECT_EQ(presets[i].description, expected[i].description);
        // Every byte must be below 0x80, so each description is plain 7-bit ASCII, with umlauts
        // written as ae, oe and ue.
        for (const char c : presets[i].description) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    }
    // A second call returns the same address, so the catalogue is one list built once.
    EXPECT_EQ(&factoryPresets(), &presets);  // one list, built once
}

TEST(FactoryPresetCatalogue, LookUpByExactIdOrRetiredAlias) {
    const std::vector<FactoryPreset>& presets = factoryPresets();
    struct Case {
        const char* id;
        int entry;  // index into the catalogue, -1 for none
    };
    // Look-up is exact and case-sensitive. "broadcast" reaches entry 0, and three listed spellings
    // reach entry 3. Other case forms, trailing blanks, the label "Stream" and the empty id all
    // find nothing.
    const Case cases[] = {
        {"music", 0},       {"classic", 1},     {"powerful", 2},      {"signature", 3}, {"speech", 4},
        {"loud", 5},        {"transparent", 6}, {"broadcast", 0},     {"vantorel+", 3}, {"Vantorel+", 3},
        {"vantorel_plus", 3}, {"Music", -1},    {"", -1},             {"Signature", -1}, {"broadcast ", -1},
        {"stream", -1},     {"Stream", -1},     {"VANTOREL+", -1},    {"music ", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const FactoryPreset* found = findFactoryPreset(c.id);
        if (c.entry < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, &presets[c.entry]);
        }
    }
}

// --- The composed texts --------------------------------------------------------------------------------------------

const std::vector<std::string> kDefaultChain{
    "subsonic", "dehum",    "declip", "dehiss", "vst1",  "delos",    "phase",  "agc",       "expander",
    "desser",   "natdyn",   "mbagc",  "autoeq", "dyneq", "stereo",   "bassmono", "truebass", "bassmax",
    "bassdrive", "mbc",     "msc",    "glue",   "eq",    "exciter",  "vst2",   "vst3",      "vst4",
    "vst5",     "vst6",     "vst7",   "vst8",   "softclip", "brickwall"};

TEST(FactoryPresetTexts, EachParsesWithAChainOf33Ids) {
    std::vector<std::string> speech = kDefaultChain;
    speech.erase(speech.begin() + 7);                 // "agc" ...
    speech.insert(speech.begin() + 9, "agc");         // ... behind "desser"
    std::vector<std::string> transparent = kDefaultChain;
    transparent.erase(transparent.begin() + 7);
    transparent.insert(transparent.end() - 2, "agc");  // the last middle slot
    // These asserts pin the hand-built lists before they are used as expectations: speech
    // positions 6 to 10, and the last five transparent ids.
    ASSERT_EQ(std::vector<std::string>(speech.begin() + 6, speech.begin() + 11),
              (std::vector<std::string>{"phase", "expander", "desser", "agc", "natdyn"}));
    ASSERT_EQ(std::vector<std::string>(transparent.end() - 5, transparent.end()),
              (std::vector<std::string>{"vst7", "vst8", "agc", "softclip", "brickwall"}));

    // Every preset text carries the full 33-id chain. Speech and transparent differ from the
    // default only in where agc sits.
    for (const FactoryPreset& preset : factoryPresets()) {
        SCOPED_TRACE(preset.id);
        Poco::JSON::Object::Ptr root;
        ASSERT_NO_THROW(root = parse(preset.json));
        ASSERT_TRUE(root->isArray("chain"));
        const std::vector<std::string> chain = chainOf(root);
        EXPECT_EQ(chain.size(), 33u);
        const std::vector<std::string>& expected =
            preset.id == "speech" ? speech : preset.id == "transparent" ? transparent : kDefaultChain;
        EXPECT_EQ(chain, expected);
        // Preset texts carry no "type" member. The engine snapshot does carry one, and the
        // read-back test skips it.
        EXPECT_FALSE(root->has("type"));
    }
}

// Every key a preset gives is a key of the snapshot (and so of a setter), "band" aside.
TEST(FactoryPresetTexts, EveryKeyIsASnapshotKey) {
    // Each stage object in the parsed defaults supplies the set of keys a preset may use for that
    // stage.
    const Poco::JSON::Object::Ptr defaults = parse(defaultsText());
    for (const FactoryPreset& preset : factoryPresets()) {
        SCOPED_TRACE(preset.id);
        const Poco::JSON::Object::Ptr root = parse(preset.json);
        // Every top-level member other than chain must be an object named like a defaults stage.
        // An unknown stage name fails on the null getObject result.
        for (const auto& [stage, value] : *root) {
            if (stage == "chain") continue;
            SCOPED_TRACE(stage);
            ASSERT_TRUE(isObject(value));
            const Poco::JSON::Object::Ptr known = defaults->getObject(stage);
            ASSERT_FALSE(known.isNull());
            for (const auto& [key, member] : *object(value)) {
                SCOPED_TRACE(key);
                ASSERT_TRUE(known->has(key));
                if (key == "bands") {
                    // Band 0 of the defaults supplies the key set used for every band a preset
                    // gives. Band values must be scalars.
                    const auto knownBand = known->getArray("bands")->getObject(0);
                    ASSERT_TRUE(isArray(member));
                    for (unsigned i = 0; i < array(member)->size(); ++i) {
                        for (const auto& [bandKey, bandValue] : *array(member)->getObject(i)) {
                            EXPECT_TRUE(knownBand->has(bandKey)) << bandKey;
                            EXPECT_TRUE(isScalar(bandValue)) << bandKey;
                        }
                    }
                } else if (key == "mid" || key == "side") {
                    ASSERT_TRUE(isObject(member));
                    for (const auto& [sideKey, sideValue] : *object(member)) {
                        // The mid and side halves are nested objects. Their keys are checked
                        // against the defaults object of the same name.
                        EXPECT_TRUE(known->getObject(key)->has(sideKey)) << sideKey;
                        EXPECT_TRUE(isScalar(sideValue)) << sideKey;
                    }
                } else {
                    // Any other key must hold a plain number or boolean, so strings, nulls and
                    // nesting outside bands, mid and side are rejected.
                    EXPECT_TRUE(isScalar(member));
                }
            }
        }
    }
}

// Which stages each preset names, and whether it switches them on ('+') or off ('0'); '.' not named.
// Columns: music, classic, powerful, signature, speech, loud, transparent.
TEST(FactoryPresetTexts, StageSwitchesOfEveryPreset) {
    struct Row {
        const char* stage;
        const char* switches;
    };
    // Each string has one character per catalogue entry, in catalogue order. For example, dehum
    // "000000." means the first six presets switch dehum off and transparent leaves it out.
    const Row matrix[] = {
        {"subsonic", "+++++++"}, {"dehum", "000000."},  {"declip", "+.++++."},    {"dehiss", "..+...."},
        {"delos", "..00..."},    {"phase", "+.++.+."},  {"agc_r128", "++++++."},  {"expander", "..+++.."},
        {"desser", "+.++++."},   {"natdyn", "+.++.+."}, {"mbagc", "0.00.0."},     {"autoeq", "+.+0.+."},
        {"dyneq", "..++++."},    {"stereo", "+.++.+."}, {"bassmono", "+.++.+."},  {"truebass", "+.++.+."},
        {"bassmax", "+0++0+."},  {"bassdrive", "+.++.+."}, {"mbc", "+0++.+."},    {"msc", "..++.+."},
        {"glue", "++++++."},     {"eq", "+.++++."},     {"exciter", "..++.+."},   {"softclip", "+0++++."},
        {"brickwall", "+++++++"},
    };
    const std::vector<FactoryPreset>& presets = factoryPresets();
    std::set<std::string> stages;
    for (const Row& row : matrix) stages.insert(row.stage);
    for (std::size_t column = 0; column < presets.size(); ++column) {
        SCOPED_TRACE(presets[column].id);
        const Poco::JSON::Object::Ptr root = parse(presets[column].json);
        for (const Row& row : matrix) {
            SCOPED_TRACE(row.stage);
            const char expected = row.switches[column];
            if (expected == '.') {
                EXPECT_FALSE(root->has(row.stage));
                continue;
            }
            const Poco::JSON::Object::Ptr stage = root->getObject(row.stage);
            ASSERT_FALSE(stage.isNull());
            // enabled must be a real JSON boolean here, not 0 or 1.
            ASSERT_EQ(stage->get("enabled").type(), typeid(bool));
            EXPECT_EQ(stage->getValue<bool>("enabled"), expected == '+');
        }
        // In the other direction, every stage a preset names must have a row in the matrix, so a
        // new stage in a preset text needs a new row.
        for (const auto& [name, value] : *root) {
            if (name != "chain") {
                EXPECT_EQ(stages.count(name), 1u) << name;
            }
        }
    }
}

// A sample of every table of values, including keys a preset leaves out. `expected` is JSON text, or
// null for a member that must be absent.
TEST(FactoryPresetTexts, ValuesOfThePresets) {
    struct Case {
        const char* preset;
        const char* path;
        const char* expected;
    };
    // Paths are slash-separated member names or array indices. For example,
    // "mbc/bands/8/threshold_db" enters mbc, then its bands array, then element 8, then that
    // element's threshold_db.
    const Case cases[] = {
        {"music", "agc_r128/target_lufs", "-16"},
        {"music", "agc_r128/boost_below_lu", "6.0"},
        {"music", "desser/range_db", nullptr},
        {"music", "desser/prog", "0.5"},
        {"music", "glue/detector_mode", "2"},
        {"music", "glue/knee_db", nullptr},
        {"music", "mbc/bands/0", R"({"attack_ms":30,"band":0,"ratio":2.0,"release_ms":250,"threshold_db":-16.5})"},
        {"music", "mbc/band_count", "9"},
        {"music", "eq/bands/3", R"({"enabled":true,"freq":10000,"gain_db":1.0,"q":0.707,"type":2})"},
        {"music", "truebass/sub_db", nullptr},
        {"music", "natdyn/lo_weight", "1.0"},
        {"music", "stereo/dynamic", "true"},
        {"music", "mbagc", R"({"enabled":false,"range_db":6,"track_db_per_s":0.5})"},
        {"music", "dehum", R"({"enabled":false,"freq":50,"harmonics":3,"q":30})"},
        {"classic", "agc_r128/tolerance_lu", "2.0"},
        {"classic", "agc_r128/boost_below_lu", "10.0"},
        {"classic", "bassmax", R"({"enabled":false,"opto_drive_db":0.0,"opto_speed":0,"pultec_atten_db":1.0,)"
                               R"("pultec_boost_db":1.5,"pultec_freq":50,"warmth_db":-24.0})"},
        {"classic", "mbc", R"({"enabled":false})"},
        {"classic", "softclip", R"({"enabled":false})"},
        {"classic", "glue", R"({"attack_ms":50,"enabled":true,"knee_db":8,"ratio":1.5,"release_ms":400,)"
                            R"("threshold_db":-14})"},
        {"classic", "brickwall/release_ms", "120"},
        {"classic", "subsonic", R"({"enabled":true,"freq":25,"q":0.707})"},
        {"powerful", "dehiss", R"({"enabled":true,"range_db":-6})"},
        {"powerful", "phase", R"({"enabled":true,"freq":100,"q":0.5,"stages":4})"},
        {"powerful", "delos", R"({"amount_db":-14,"enabled":false})"},
        {"powerful", "msc/mid", R"({"attack_ms":20,"detector_mode":2,"enabled":true,"makeup_db":1,"ratio":2.0,)"
                                R"("release_ms":180,"threshold_db":-19})"},
        {"powerful", "msc/side/detector_mode", "2"},
        {"powerful", "dyneq/bands/3", R"({"enabled":true,"freq":6500,"q":1.4,"range_db":-4,"ratio":2.5,)"
                                      R"("threshold_db":-20})"},
        {"powerful", "expander/release_ms", "300"},
        {"powerful", "exciter", R"({"drive":1.2,"enabled":true,"freq":5500,"mix_db":-26,"mode":2})"},
        {"powerful", "truebass/amount_db", "-4.0"},
        {"powerful", "mbc/bands/8/threshold_db", "-55.0"},
        {"powerful", "glue/prog", "0.3"},
        {"powerful", "glue/sc_hp_hz", nullptr},
        {"signature", "agc_r128/window_s", "20"},
        {"signature", "agc_r128/max_atten_db", "-12"},
        {"signature", "natdyn", R"({"amount":0.7,"attack_ms":0.5,"enabled":true,"hi_weight":0.35,"lo_weight":1.0,)"
                                R"("max_db":8.0,"mid_weight":0.9,"punch_ms":15,"release_ms":20,"thresh_db":4})"},
        {"signature", "glue/sc_hp_hz", "100"},
        {"signature", "dyneq/bands/1", R"({"enabled":false})"},
        {"signature", "autoeq", R"({"enabled":false,"gate_dbfs":-50,"range_db":3,"speed_db_per_s":0.1,)"
                                R"("strength":0.6})"},
        {"signature", "mbc/bands/0/ratio", "1.5"},
        {"signature", "mbc/bands/5/attack_ms", "5"},
        {"signature", "msc/side/ratio", "1.3"},
        {"signature", "delos/amount_db", "-12"},
        {"signature", "stereo", R"({"dynamic":true,"enabled":true,"max_width":1.45,"min_corr":0.35,"width":1.30})"},
        {"speech", "eq/bands/3", R"({"enabled":false})"},
        {"speech", "eq/bands/0", R"({"enabled":true,"freq":100,"gain_db":-1.0,"q":0.707,"type":1})"},
        {"speech", "bassmax/pultec_freq", "80"},
        {"speech", "glue/makeup_db", "2"},
        {"speech", "brickwall", R"({"ceiling_db":-1.2,"enabled":true})"},
        {"speech", "expander/range_db", "-12"},
        {"speech", "dyneq/bands/0/freq", "300"},
        {"speech", "desser/prog", "0.6"},
        {"speech", "agc_r128/boost_db", nullptr},
        {"speech", "subsonic/freq", "40"},
        {"loud", "msc/side", R"({"attack_ms":30,"enabled":true,"ratio":1.5,"release_ms":250,"threshold_db":-15})"},
        {"loud", "msc/mid/detector_mode", nullptr},
        {"loud", "desser/prog", nullptr},
        {"loud", "desser/range_db", "-9"},
        {"loud", "brickwall/ceiling_db", "-1.8"},
        {"loud", "softclip/ceiling_db", "-1.2"},
        {"loud", "mbc/prog", "0.5"},
        {"loud", "eq/bands/0/gain_db", "3.0"},
        {"loud", "bassmax/opto_speed", "2"},
        {"loud", "dyneq/bands/2/freq", "3200"},
        {"loud", "glue/makeup_db", "1"},
        {"loud", "bassdrive", R"({"bass_db":0,"drive":3.0,"enabled":true,"freq":100,"harm_db":-10,"mode":2})"},
        {"transparent", "brickwall", R"({"ceiling_db":-1.2,"enabled":true,"lookahead_ms":1.5,"release_ms":80})"},
        {"transparent", "subsonic", R"({"enabled":true,"freq":25,"q":0.707})"},
        {"transparent", "agc_r128", nullptr},
        {"transparent", "dehum", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + c.path);
        const FactoryPreset* preset = findFactoryPreset(c.preset);
        ASSERT_NE(preset, nullptr);
        Poco::Dynamic::Var at = parse(preset->json);
        std::string path = c.path;
        bool present = true;
        // Each pass takes the text up to the next slash or the end. For "glue/knee_db", the first
        // step is "glue" and start becomes 5. The next step is "knee_db", after which start is 13,
        // past the size of 12, and the walk stops. A missing step ends the walk with present
        // false.
        for (std::size_t start = 0; present && start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string step = path.substr(start, end - start);
            if (isArray(at)) {
                const auto elements = array(at);
                // A step on an array is read as an index. An index past the end counts as absent
                // rather than as an error.
                const unsigned index = static_cast<unsigned>(std::stoul(step));
                present = index < elements->size();
                if (present) at = elements->get(index);
            } else {
                // Any value that is not an array is taken as an object, so every path steps only
                // through objects and arrays.
                const auto members = object(at);
                present = members->has(step);
                if (present) at = members->get(step);
            }
            start = end + 1;
        }
        if (c.expected == nullptr) {
            EXPECT_FALSE(present);
            continue;
        }
        ASSERT_TRUE(present);
        // The expected text is wrapped as the value of a one-member object, so bare scalars such
        // as "-16" go through the object parser.
        const Poco::Dynamic::Var expected = parse(std::string(R"({"v":)") + c.expected + "}")->get("v");
        // Scalars compare by value, so "6.0" matches 6. The boolean check keeps a JSON true from
        // matching the number 1 here.
        if (isScalar(expected)) {
            ASSERT_TRUE(isScalar(at));
            EXPECT_EQ(at.type() == typeid(bool), expected.type() == typeid(bool));
            EXPECT_EQ(numeric(at), numeric(expected));
        } else {
            // Compared through the text, with each number normalised by one round through the parser.
            EXPECT_EQ(compact(at), compact(parse(std::string(R"({"v":)") + c.expected + "}")->get("v")));
        }
    }
}

// --- Each preset over the defaults, read back ------------------------------------------------------------------

// Compares what the engine's snapshot holds under one stage (or band, or compressor half) with the
// preset's member over the defaults: every key the preset gives must read back as given, every other
// key as the defaults have it.
void expectOverlaid(const Poco::JSON::Object::Ptr& given, const Poco::JSON::Object::Ptr& snapshot,
                    const Poco::JSON::Object::Ptr& defaults) {
    // The walk is driven by the snapshot's keys. A key the preset leaves out must read back
    // exactly as the defaults have it.
    for (const auto& [key, value] : *snapshot) {
        SCOPED_TRACE(key);
        if (!given->has(key)) {
            EXPECT_EQ(compact(value), compact(defaults->get(key)));
            continue;
        }
        const Poco::Dynamic::Var& wanted = given->get(key);
        // A preset may give only some bands. Each given band is matched by its "band" field, or by
        // its array position if it has none. A snapshot band with no match must equal the default
        // band.
        if (key == "bands") {
            const auto bands = array(value);
            const auto wantedBands = array(wanted);
            for (unsigned i = 0; i < bands->size(); ++i) {
                SCOPED_TRACE("band " + std::to_string(i));
                // Snapshot band i carries band number i, so i indexes both the snapshot and the
                // defaults arrays.
                ASSERT_EQ(bands->getObject(i)->getValue<int>("band"), static_cast<int>(i));
                Poco::JSON::Object::Ptr match;
                for (unsigned j = 0; j < wantedBands->size() && match.isNull(); ++j) {
                    const auto candidate = wantedBands->getObject(j);
                    const int index = candidate->has("band") ? candidate->getValue<int>("band") : static_cast<int>(j);
                    if (index == static_cast<int>(i)) match = candidate;
                }
                if (match.isNull()) {
                    EXPECT_EQ(compact(bands->getObject(i)), compact(defaults->getArray("bands")->getObject(i)));
                } else {
                    expectOverlaid(match, bands->getObject(i), defaults->getArray("bands")->getObject(i));
                }
            }
        } else if (isObject(value)) {
            // Nested objects such as the msc halves recurse with the matching defaults object.
            expectOverlaid(object(wanted), object(value), object(defaults->get(key)));
        } else {
            // Leaves compare numerically, so a preset's true for a switch matches the snapshot's
            // 1.
            EXPECT_EQ(numeric(value), numeric(wanted));
        }
    }
    // Every key the preset gives must also exist in the snapshot, so a given key the walk above
    // never visits still fails. "band" is exempt.
    for (const auto& [key, value] : *given) {
        if (key != "band") {
            EXPECT_TRUE(snapshot->has(key)) << key;
        }
    }
}

TEST(FactoryPresetTexts, EachPresetOverTheDefaultsReadsBackThroughTheSnapshot) {
    const Poco::JSON::Object::Ptr defaults = parse(defaultsText());
    for (const FactoryPreset& preset : factoryPresets()) {
        SCOPED_TRACE(preset.id);
        // A fresh engine for each preset means each overlay starts from the defaults, never from
        // the previous preset.
        VantorelEngine engine{EngineConfig{}};
        ASSERT_TRUE(engine.applyPresetOverlay(preset.json));
        const Poco::JSON::Object::Ptr root = parse(preset.json);

        // The chain goes through the chain order, which keeps it exactly as the preset lists it.
        const std::vector<std::string> chain = chainOf(root);
        // setChainOrder returns the order it settled on. Equality here means each preset chain is
        // already in normalised form.
        EXPECT_EQ(engine.setChainOrder(chain), chain);
        EXPECT_EQ(engine.chainOrder(), chain);
        EXPECT_EQ(chainOf(parse(engine.paramsSnapshotWithChain())), chain);

        // This is the snapshot without the chain. Stages the preset names are checked member by
        // member, and all others must equal the defaults outright.
        const Poco::JSON::Object::Ptr snapshot = parse(engine.paramsSnapshot());
        for (const auto& [stage, value] : *snapshot) {
            SCOPED_TRACE(stage);
            if (stage == "type") continue;
            if (root->has(stage)) {
                expectOverlaid(root->getObject(stage), object(value), defaults->getObject(stage));
            } else {
                EXPECT_EQ(compact(value), compact(defaults->get(stage)));
            }
        }
    }
}

TEST(FactoryPresetTexts, TransparentLeavesOnlyTheSubsonicFilterAndTheLimiterOn) {
    VantorelEngine engine{EngineConfig{}};
    // glue and agc are switched on before the overlay. Transparent names neither, yet afterwards
    // both are off, so the overlay does not leave unnamed stages in their earlier state.
    engine.setStageEnabled("glue", true);
    engine.setStageEnabled("agc", true);
    ASSERT_TRUE(engine.applyPresetOverlay(findFactoryPreset("transparent")->json));
    std::set<std::string> enabled;
    const Poco::JSON::Object::Ptr snapshot = parse(engine.paramsSnapshot());
    for (const auto& [stage, value] : *snapshot) {
        // Every snapshot member except "type" is a stage object with a boolean enabled.
        if (stage != "type" && object(value)->getValue<bool>("enabled")) enabled.insert(stage);
    }
    EXPECT_EQ(enabled, (std::set<std::string>{"brickwall", "subsonic"}));
}

} // namespace

} // namespace factory_presets_test
} // namespace
