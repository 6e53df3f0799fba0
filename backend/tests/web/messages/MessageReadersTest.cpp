/*
 * Tests the message readers on their own: readNumber, readInt and readFlag against one table of
 * JSON values, finiteNumber and finiteInt against the same rows, valueForLog, parseChainOrder, the
 * bank-state and preset-list builders, and ParamChangedNotifier over real sockets. Each reader
 * returns Absent, a refusal or a success, and the table checks that it writes its output variable
 * only on success. Objects come from parseJson, as in the service, so parser effects such as
 * 1e-400 becoming 0 are part of what is checked.
 */
#include "web/messages/MessageReaders.h"

#include "core/JsonText.h"
#include "persistence/Settings.h"

#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {
namespace message_readers_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

// As the service parses what clients send and what it stored.
Poco::JSON::Object::Ptr parse(const std::string& text) { return parseJson(text).extract<Poco::JSON::Object::Ptr>(); }

} // namespace

// One row per input drives all three readers at once, so a value's number verdict, its int and its
// flag verdict can be compared side by side.
TEST(MessageReaders, NumbersMustBeNumbersOrPlainDecimalTextsAndFlagsMustBeFlags) {
    constexpr auto kNo = NumberField::NotANumber;
    constexpr auto kYes = NumberField::Number;
    // The saturation limits: 4294967298 is 2^32 + 2, and keeping its low 32 bits would give 2, so
    // the row expects kMax instead.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::string json; // the member is always "v"
        NumberField field;
        double asDouble;  // when a number; the variable is left at 7.5 otherwise
        std::int32_t asInt;
        int asFlag;       // readFlag: 0 false, 1 true, -1 no flag
    };
    const Case cases[] = {
        {R"({"v":3})", kYes, 3.0, 3, -1},
        {R"({"v":1})", kYes, 1.0, 1, 1},
        {R"({"v":1.0})", kYes, 1.0, 1, 1},
        {R"({"v":0})", kYes, 0.0, 0, 0},
        {R"({"v":-12})", kYes, -12.0, -12, -1},
        {R"({"v":3.9})", kYes, 3.9, 3, -1},
        {R"({"v":-3.9})", kYes, -3.9, -3, -1},
        {R"({"v":0.0})", kYes, 0.0, 0, 0},
        {R"({"v":1e-400})", kYes, 0.0, 0, 0},  // the parser makes it 0
        // Beyond the int range an int saturates, an integer as a fraction does, never keeping low bits.
        {R"({"v":4294967298})", kYes, 4294967298.0, kMax, -1},
        {R"({"v":-4294967298})", kYes, -4294967298.0, kMin, -1},
        {R"({"v":9223372036854775808})", kYes, 9223372036854775808.0, kMax, -1},
        {R"({"v":-9223372036854775808})", kYes, -9223372036854775808.0, kMin, -1},
        // Beyond 64 bits: the huge number it is, never wrapped round (2^64 + 1 would otherwise be 1).
        {R"({"v":18446744073709551616})", kYes, 18446744073709551616.0, kMax, -1},
        {R"({"v":18446744073709551617})", kYes, 18446744073709551617.0, kMax, -1},
        {R"({"v":18446744073709551619})", kYes, 18446744073709551619.0, kMax, -1},
        {R"({"v":100000000000000000000000})", kYes, 1e23, kMax, -1},
        {R"({"v":-9223372036854775809})", kYes, -9223372036854775809.0, kMin, -1},
        {R"({"v":-18446744073709551617})", kYes, -18446744073709551617.0, kMin, -1},
        {R"({"v":1e12})", kYes, 1e12, kMax, -1},
        {R"({"v":-1e300})", kYes, -1e300, kMin, -1},
        // Plain decimal texts are the numbers they say.
        {R"({"v":"12.5"})", kYes, 12.5, 12, -1},
        {R"({"v":"7"})", kYes, 7.0, 7, -1},
        {R"({"v":"-0.5"})", kYes, -0.5, 0, -1},
        {R"({"v":"0"})", kYes, 0.0, 0, -1},
        {R"({"v":"007"})", kYes, 7.0, 7, -1},
        // Every other text is no number, however a lenient reader would take it.
        {R"({"v":"0,5"})", kNo, 0, 0, -1},
        {R"({"v":"1,234"})", kNo, 0, 0, -1},
        {R"({"v":"NaN"})", kNo, 0, 0, -1},
        {R"({"v":"nan"})", kNo, 0, 0, -1},
        {R"({"v":"inf"})", kNo, 0, 0, -1},
        {R"({"v":"-Infinity"})", kNo, 0, 0, -1},
        {R"({"v":"1e400"})", kNo, 0, 0, -1},
        {R"({"v":"1e3"})", kNo, 0, 0, -1},
        {"{\"v\":\"1" + std::string(400, '0') + "\"}", kNo, 0, 0, -1},  // more than a double holds
        {R"({"v":"0x10"})", kNo, 0, 0, -1},
        {R"({"v":" 5"})", kNo, 0, 0, -1},
        {R"({"v":"5 "})", kNo, 0, 0, -1},
        {R"({"v":"+5"})", kNo, 0, 0, -1},
        {R"({"v":".5"})", kNo, 0, 0, -1},
        {R"({"v":"5."})", kNo, 0, 0, -1},
        {R"({"v":"-"})", kNo, 0, 0, -1},
        {R"({"v":"abc"})", kNo, 0, 0, -1},
        {R"({"v":"no"})", kNo, 0, 0, -1},
        {R"({"v":"off"})", kNo, 0, 0, -1},
        {R"({"v":"true"})", kNo, 0, 0, -1},
        {R"({"v":"FALSE"})", kNo, 0, 0, -1},
        {R"({"v":""})", kNo, 0, 0, -1},
        // Neither a flag nor nothing is a number.
        {R"({"v":true})", kNo, 0, 0, 1},
        {R"({"v":false})", kNo, 0, 0, 0},
        {R"({"v":null})", kNo, 0, 0, -1},
        {R"({"v":[]})", kNo, 0, 0, -1},
        {R"({"v":[0]})", kNo, 0, 0, -1},
        {R"({"v":{}})", kNo, 0, 0, -1},
        {R"({"v":{"a":1}})", kNo, 0, 0, -1},
        {R"({"other":1})", NumberField::Absent, 0, 0, -2},
    };
    // SCOPED_TRACE puts the row's JSON on every failure in the loop, because the rows have no
    // other name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto object = parse(c.json);
        // Seed values that a refused read must leave in place; 7.5 is not the expected double of
        // any row.
        double asDouble = 7.5;
        std::int32_t asInt = 7;
        EXPECT_EQ(readNumber(object, "v", asDouble), c.field);
        EXPECT_EQ(readInt(object, "v", asInt), c.field);
        EXPECT_DOUBLE_EQ(asDouble, c.field == kYes ? c.asDouble : 7.5);
        // Truncation is toward zero: 3.9 gives 3, -3.9 gives -3 and "-0.5" gives 0.
        EXPECT_EQ(asInt, c.field == kYes ? c.asInt : 7);
        // Seeded true, so rows expecting no flag or Absent see true, and only a false flag read
        // (asFlag 0) turns it false.
        bool flag = true;
        const FlagField flagField = readFlag(object, "v", flag);
        // asFlag -2 marks the one row without "v", which every reader reports as Absent rather
        // than refused.
        EXPECT_EQ(flagField, c.asFlag == -2 ? FlagField::Absent
                                            : c.asFlag == -1 ? FlagField::NotAFlag : FlagField::Flag);
        EXPECT_EQ(flag, c.asFlag == 0 ? false : true) << "the variable is untouched unless a flag is read";
        // finiteNumber and finiteInt take the value itself, so they run only when "v" exists, and
        // they must accept exactly the rows readNumber calls a number.
        if (object->has("v")) {
            EXPECT_EQ(finiteNumber(object->get("v")).has_value(), c.field == kYes);
            EXPECT_EQ(finiteInt(object->get("v")).has_value(), c.field == kYes);
        }
    }
    // No object has no member.
    bool unchangedFlag = false;
    // A null object counts as Absent, and the output variables keep their seeds of false and -1.
    EXPECT_EQ(readFlag(nullptr, "v", unchangedFlag), FlagField::Absent);
    EXPECT_FALSE(unchangedFlag);
    double unchanged = -1.0;
    std::int32_t unchangedInt = -1;
    EXPECT_EQ(readNumber(nullptr, "v", unchanged), NumberField::Absent);
    EXPECT_EQ(readInt(nullptr, "v", unchangedInt), NumberField::Absent);
    EXPECT_EQ(unchanged, -1.0);
    EXPECT_EQ(unchangedInt, -1);
}

// valueForLog writes the value as JSON text and shortens it to the given limit plus "...".
TEST(MessageReaders, ARefusedValueIsShownAsItsJsonTextCleanedAndCut) {
    const auto object = parse(R"({"text":"0,5","nothing":null,"flag":true,"line":"a\nb","long":")" +
                              std::string(100, 'x') + R"("})");
    EXPECT_EQ(valueForLog(object->get("text"), 64), R"("0,5")");
    EXPECT_EQ(valueForLog(object->get("nothing"), 64), "null");
    EXPECT_EQ(valueForLog(object->get("flag"), 64), "true");
    // The JSON text escapes the line feed; nothing of it can start a line of the log.
    EXPECT_EQ(valueForLog(object->get("line"), 64), R"("a\nb")");
    // With a limit of 64 the 102-character JSON string keeps its opening quote and 63 x's (64
    // characters in all), then "..." is added.
    EXPECT_EQ(valueForLog(object->get("long"), 64), "\"" + std::string(63, 'x') + "...");
}

// Only string elements make up the order: 5 and null are skipped, the repeated "eq" is kept in its
// place, and other members such as "eq":{} are ignored.
TEST(MessageReaders, ChainOrderIsTheStringElementsOfTheChainArray) {
    std::vector<std::string> order = {"stale"};
    EXPECT_TRUE(parseChainOrder(R"({"chain":["eq",5,"stereo","eq",null],"eq":{}})", order));
    EXPECT_EQ(order, (std::vector<std::string>{"eq", "stereo", "eq"}));

    // Refused inputs are an empty chain, a chain with no strings, a top-level array, a chain that
    // is a string, a missing chain, and text that is not JSON or is empty.
    const char* refused[] = {
        R"({"chain":[]})", R"({"chain":[1,2]})", R"(["eq"])", R"({"chain":"eq"})", R"({"order":["eq"]})",
        "not json", "",
    };
    for (const char* text : refused) {
        order = {"stale"};
        // A refusal must also empty the vector, so the "stale" entry put in before each call must
        // be gone afterwards.
        EXPECT_FALSE(parseChainOrder(text, order)) << text;
        EXPECT_TRUE(order.empty()) << text;
    }
}

// Without settings the builder still answers: active is "music", every has flag is false and there
// is no "banks" member.
TEST(MessageReaders, BankStateWithoutSettingsIsAllFalse) {
    EXPECT_EQ(bankStateJson(nullptr),
              R"({"active":"music","hasA":false,"hasB":false,"hasM":false,"hasMusic":false,"hasS":false,)"
              R"("hasSpeech":false,"hasT":false,"hasTemp":false,"trim_db":0,"type":"vantorel.bank.state"})");
}

// Only "speech" is stored and marked active, so hasS, hasSpeech and hasB are true. "temp" gets
// metadata alone and appears under banks with preset "loud" while hasTemp stays false.
TEST(MessageReaders, BankStateReadsTheStoredBanksAndTheirPresets) {
    TemporaryFolder folder;
    Settings settings(folder.file("settings.json"));
    ASSERT_TRUE(settings.saveBank("speech", R"({"chain":["eq"]})", true));
    ASSERT_TRUE(settings.setBankMeta("speech", BankMeta{"speech", true, "35.0925"}));
    ASSERT_TRUE(settings.setBankMeta("temp", BankMeta{"loud", false, ""}));
    EXPECT_EQ(bankStateJson(&settings),
              R"({"active":"speech","banks":{"music":{"modified":false,"preset":""},)"
              R"("speech":{"modified":true,"preset":"speech"},"temp":{"modified":false,"preset":"loud"}},)"
              R"("hasA":false,"hasB":true,"hasM":false,"hasMusic":false,"hasS":true,"hasSpeech":true,)"
              R"("hasT":false,"hasTemp":false,"trim_db":0,"type":"vantorel.bank.state"})");
}

// The factory summaries come out as id, label and description objects, and without settings active
// is empty, modified is false and user is empty.
TEST(MessageReaders, PresetListNamesFactoryAndUserPresetsAndTheActiveOne) {
    const std::vector<FactoryPresetSummary> factory = {
        {"music", "Broadcast Music", "Der Broadcast-Sound."},
        {"loud", "Stream", "Dichte Kette."},
    };
    EXPECT_EQ(presetListJson(nullptr, factory),
              R"({"active":"","factory":[{"description":"Der Broadcast-Sound.","id":"music","label":"Broadcast Music"},)"
              R"({"description":"Dichte Kette.","id":"loud","label":"Stream"}],"modified":false,"type":"vantorel.preset.list",)"
              R"("user":[]})");

    TemporaryFolder folder;
    Settings settings(folder.file("settings.json"));
    ASSERT_TRUE(settings.saveUserPreset("zeta", R"({"eq":{}})"));
    ASSERT_TRUE(settings.saveUserPreset("alpha", R"({"eq":{}})"));
    ASSERT_TRUE(settings.setActivePreset("zeta", "35.0925"));
    ASSERT_TRUE(settings.markActiveBankModified());
    // User presets are listed in the order they were saved, "zeta" before "alpha", not sorted;
    // markActiveBankModified is what sets modified to true.
    EXPECT_EQ(presetListJson(&settings, std::vector<FactoryPresetSummary>{}),
              R"({"active":"zeta","factory":[],"modified":true,"type":"vantorel.preset.list","user":["zeta","alpha"]})");

    // Any catalogue with id, label and description members can be passed as it is.
    struct Entry {
        std::string id, label, description, json;
    };
    const std::vector<Entry> catalogue = {{"transparent", "Transparent", "Nur Schutz.", "{}"}};
    EXPECT_EQ(presetListJson(nullptr, catalogue),
              R"({"active":"","factory":[{"description":"Nur Schutz.","id":"transparent","label":"Transparent"}],)"
              R"("modified":false,"type":"vantorel.preset.list","user":[]})");
}

// The notifier is bound to the sender's key, so its three changes reach only the other client, in
// the order they were sent.
TEST(MessageReaders, ParamChangeReachesEveryClientButTheSender) {
    WsClientRegistry registry;
    vantorel::test::WsTestServer server(registry);
    auto sender = vantorel::test::connectWs(server.port(), "/ws?peer=sender");
    auto other = vantorel::test::connectWs(server.port(), "/ws?peer=other");
    ASSERT_TRUE(vantorel::test::waitForClients(registry, 2));

    // A band or side of -1 leaves that member out, while 0 keeps it: the third call gives both
    // band 3 and side 0.
    ParamChangedNotifier notifier{&registry, server.client("sender")->key()};
    notifier.notify("mbagc", "enabled", true, -1, -1);
    notifier.notify("msc", "ratio", 2.5, -1, 1);
    notifier.notify("mbc", "threshold_db", -12, 3, 0);
    EXPECT_EQ(vantorel::test::receiveWsFrame(*other).payload,
              R"({"key":"enabled","kind":"mbagc","type":"vantorel.param.changed","value":true})");
    EXPECT_EQ(vantorel::test::receiveWsFrame(*other).payload,
              R"({"key":"ratio","kind":"msc","side":1,"type":"vantorel.param.changed","value":2.5})");
    EXPECT_EQ(vantorel::test::receiveWsFrame(*other).payload,
              R"({"band":3,"key":"threshold_db","kind":"mbc","side":0,"type":"vantorel.param.changed","value":-12})");

    // The sender got none of them: the next thing it sees is a message for everybody.
    registry.broadcastAll("marker");
    EXPECT_EQ(vantorel::test::receiveWsFrame(*sender).payload, "marker");

    // A default-constructed notifier has no registry, and notifying through it must simply do
    // nothing.
    ParamChangedNotifier nowhere;
    nowhere.notify("eq", "freq", 100, 0, -1); // no registry: nothing happens
}

} // namespace message_readers_test
} // namespace
