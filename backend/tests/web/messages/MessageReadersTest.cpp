#include "web/messages/MessageReaders.h"

#include "persistence/Settings.h"

#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>

#include <cmath>

using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

} // namespace

TEST(MessageReaders, NumbersAndFlagsAreReadLeniently) {
    struct Case {
        std::string json; // the member is always "v"
        double asDouble;
        std::int32_t asInt;
        bool asBool;
    };
    // Defaults used below: 7.5, 7 and true (the first table column where the default is expected
    // shows it explicitly).
    const Case cases[] = {
        {R"({"v":true})", 1.0, 1, true},
        {R"({"v":false})", 0.0, 0, false},
        {R"({"v":3})", 3.0, 3, true},
        {R"({"v":0})", 0.0, 0, false},
        {R"({"v":-12})", -12.0, -12, true},
        {R"({"v":4294967298})", 4294967298.0, 2, true}, // integers keep their low 32 bits
        {R"({"v":3.9})", 3.9, 3, true},
        {R"({"v":-3.9})", -3.9, -3, true},
        {R"({"v":0.0})", 0.0, 0, false},
        {R"({"v":1e12})", 1e12, 2147483647, true},
        {R"({"v":"12.5"})", 12.5, 7, true},
        {R"({"v":"7"})", 7.0, 7, true},
        {R"({"v":"1,234"})", 1234.0, 1234, true},
        {R"({"v":"abc"})", 7.5, 7, true},
        {R"({"v":"no"})", 7.5, 7, true},
        {R"({"v":"FALSE"})", 7.5, 7, false},
        {R"({"v":"0"})", 0.0, 0, false},
        {R"({"v":""})", 7.5, 7, false},
        {R"({"v":null})", 7.5, 7, true},
        {R"({"v":[]})", 7.5, 7, false},
        {R"({"v":[0]})", 7.5, 7, true},
        {R"({"v":{}})", 7.5, 7, false},
        {R"({"v":{"a":1}})", 7.5, 7, true},
        {R"({"other":1})", 7.5, 7, true},
    };
    for (const auto& c : cases) {
        const auto object = parse(c.json);
        EXPECT_DOUBLE_EQ(getDoubleOr(object, "v", 7.5), c.asDouble) << c.json;
        EXPECT_EQ(getIntOr(object, "v", 7), c.asInt) << c.json;
        EXPECT_EQ(getBoolOr(object, "v", true), c.asBool) << c.json;
    }
    // A null member and a missing object give the default whatever it is.
    EXPECT_FALSE(getBoolOr(parse(R"({"v":null})"), "v", false));
    EXPECT_DOUBLE_EQ(getDoubleOr(nullptr, "v", -1.0), -1.0);
    EXPECT_EQ(getIntOr(nullptr, "v", -1), -1);
    EXPECT_FALSE(getBoolOr(nullptr, "v", false));
}

TEST(MessageReaders, ChainOrderIsTheStringElementsOfTheChainArray) {
    std::vector<std::string> order = {"stale"};
    EXPECT_TRUE(parseChainOrder(R"({"chain":["eq",5,"stereo","eq",null],"eq":{}})", order));
    EXPECT_EQ(order, (std::vector<std::string>{"eq", "stereo", "eq"}));

    const char* refused[] = {
        R"({"chain":[]})", R"({"chain":[1,2]})", R"(["eq"])", R"({"chain":"eq"})", R"({"order":["eq"]})",
        "not json", "",
    };
    for (const char* text : refused) {
        order = {"stale"};
        EXPECT_FALSE(parseChainOrder(text, order)) << text;
        EXPECT_TRUE(order.empty()) << text;
    }
}

TEST(MessageReaders, BankStateWithoutSettingsIsAllFalse) {
    EXPECT_EQ(bankStateJson(nullptr),
              R"({"active":"music","hasA":false,"hasB":false,"hasM":false,"hasMusic":false,"hasS":false,)"
              R"("hasSpeech":false,"hasT":false,"hasTemp":false,"trim_db":0,"type":"vantorel.bank.state"})");
}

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

TEST(MessageReaders, ParamChangeReachesEveryClientButTheSender) {
    WsClientRegistry registry;
    vantorel::test::WsTestServer server(registry);
    auto sender = vantorel::test::connectWs(server.port(), "/ws?peer=sender");
    auto other = vantorel::test::connectWs(server.port(), "/ws?peer=other");
    ASSERT_TRUE(vantorel::test::waitForClients(registry, 2));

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

    ParamChangedNotifier nowhere;
    nowhere.notify("eq", "freq", 100, 0, -1); // no registry: nothing happens
}
