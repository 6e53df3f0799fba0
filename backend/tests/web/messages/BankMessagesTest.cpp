// The bank switch, the A/B, bank copy and store messages, the master bypass and the chain-order messages,
// dispatched as if a browser had sent them, with Settings and Storage in a temporary folder.
#include "web/messages/BankMessages.h"
#include "web/messages/MessageReaders.h"

#include "support/DispatcherFixture.h"
#include "support/LogRecorder.h"
#include "support/Signals.h"

#include "engines/frame/ProcessChain.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace bank_messages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

const std::vector<std::string> kSwitchMessages{"vantorel.chain.order", "vantorel.params", "vantorel.bank.state",
                                               "vantorel.preset.list"};

double glueRatioIn(const std::string& bankText) { return parse(bankText)->getObject("glue")->getValue<double>("ratio"); }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fixture that can list which message types one browser received since the last check. It
// dispatches a ping for that browser and treats the pong as the end marker, so the list holds only
// what came before it.
class BankMessages : public DispatcherFixture {
protected:
    // The types the browser reads until the ping answer that a ping dispatched now brings.
    std::vector<std::string> typesUntilPong(const std::shared_ptr<WsClient>& client, Poco::Net::WebSocket& browser,
                                            const std::string& peer) {
        // The ping is dispatched as if this browser had sent it, so only this browser gets the
        // pong.
        dispatchMessage(*handler, R"({"type":"ping"})", client->socket(), peer);
        std::vector<std::string> types;
        // Reading stops after 64 messages, so a pong that never comes fails the test instead of
        // blocking it. Meter ticks can arrive at any moment, so they are dropped to keep the lists
        // exactly comparable.
        for (int i = 0; i < 64; ++i) {
            const std::string type = typeOf(next(browser));
            if (type == "pong") return types;
            if (type != "vantorel.meters.tick") types.push_back(type);
        }
        ADD_FAILURE() << "no pong among 64 messages";
        return types;
    }
    // typesForA and typesForB each drain their own browser, so calling one leaves the other's
    // queue untouched for a later check.
    std::vector<std::string> typesForA() { return typesUntilPong(clientA, *browserA, peerA); }
    std::vector<std::string> typesForB() { return typesUntilPong(clientB, *browserB, peerB); }
};

// Throws from the one line the bank switch writes, so that the switch fails half-way.
class ThrowingChannel : public Poco::Channel {
public:
    // Every other message is swallowed without output, so the switch runs normally until it logs
    // its own line.
    void log(const Poco::Message& message) override {
        if (message.getText().rfind("bank switch ", 0) == 0) throw Poco::IOException("log device gone");
    }
};

} // namespace

// Each case sends one message from browser A. A non-empty expectation names the bank that must
// become active; an empty one means nothing may change, nothing may be broadcast and no warning
// may be logged.
TEST_F(BankMessages, SlotsAndAliasesNameTheBanksAndEverythingElseChangesNothing) {
    struct Case {
        std::string message;
        std::string active;   // empty: nothing happens
    };
    const Case cases[] = {
        {R"({"type":"vantorel.ab.switch","slot":"B"})", "speech"},
        {R"({"type":"vantorel.ab.switch","slot":"A"})", "music"},
        {R"({"type":"vantorel.bank.switch","bank":"S"})", "speech"},
        {R"({"type":"vantorel.bank.switch","bank":"M"})", "music"},
        {R"({"type":"vantorel.bank.switch","bank":"T"})", "temp"},
        {R"({"type":"vantorel.bank.switch","bank":"sp","slot":"A"})", "speech"},   // "bank" wins
        {R"({"type":"vantorel.ab.switch","slot":"C"})", ""},
        {R"({"type":"vantorel.bank.switch","bank":"Music"})", ""},
        {R"({"type":"vantorel.bank.switch","bank":"A"})", ""},
        {R"({"type":"vantorel.bank.switch"})", ""},
    };
    // Holds the bank left active by the last case that succeeded. A case that must be ignored is
    // checked against it, e.g. the slot "C" case after the "sp" case must still see "speech".
    std::string active = settings->activeBank();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Taken before each message, so an ignored message is also shown not to store the live
        // state into the music bank.
        const std::string musicBefore = settings->bank("music");
        // A fresh recorder per case keeps warnings from one case from counting against the next.
        LogRecorder log({kWsLog});
        fromA(c.message);
        if (c.active.empty()) {
            EXPECT_EQ(settings->activeBank(), active);
            EXPECT_EQ(settings->bank("music"), musicBefore);
            // Browser B is the one that did not send, so an empty list shows no broadcast went out
            // at all.
            EXPECT_TRUE(typesForB().empty());
            EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty());
            continue;
        }
        active = c.active;
        EXPECT_EQ(settings->activeBank(), c.active);
        // Every client hears of it, the sender too, in this order.
        EXPECT_EQ(typesForA(), kSwitchMessages);
        // Browser B gets the same four types in the same order as the sender.
        EXPECT_EQ(typesForB(), kSwitchMessages);
    }
}

TEST_F(BankMessages, SwitchKeepsTheLiveStateInTheBankLeftSeedsANewBankAndReappliesTheActiveOne) {
    LogRecorder log({kWsLog});
    // With the live glue ratio at 3.0, leaving music stores 3.0 there. Temp has never been stored,
    // so it starts as a copy of that same state.
    engine.setGlueParam("ratio", 3.0);
    ASSERT_TRUE(switchBank(settings.get(), &engine, "temp", &registry));
    EXPECT_EQ(glueRatioIn(settings->bank("music")), 3.0);   // the bank left has the live state
    EXPECT_EQ(glueRatioIn(settings->bank("temp")), 3.0);    // the new bank starts as a copy of it
    EXPECT_EQ(settings->activeBank(), "temp");
    EXPECT_EQ(engine.config.glue.ratio, 3.0);
    // The log line has the form "bank switch <from> -> <to>: '<preset>'", with '(no preset)' when
    // the target bank has no preset name.
    EXPECT_EQ(log.texts(kWsLog, P_INFO).back(), "bank switch music -> temp: '(no preset)'");

    // The active bank again: its stored text comes back; the live change is not stored into it first.
    engine.setGlueParam("ratio", 5.0);
    // "T" is accepted as the name of temp. Switching to the already active bank reloads its stored
    // 3.0 and drops the live 5.0.
    ASSERT_TRUE(switchBank(settings.get(), &engine, "T", &registry));
    EXPECT_EQ(engine.config.glue.ratio, 3.0);
    EXPECT_EQ(glueRatioIn(settings->bank("temp")), 3.0);
    EXPECT_EQ(log.texts(kWsLog, P_INFO).back(), "bank switch temp -> temp: '(no preset)'");
    // The live ratio is set to 5.0 again, so leaving temp in the next switch must store 5.0 into
    // it, as checked below.
    engine.setGlueParam("ratio", 5.0);

    // A stored bank with a preset name, modified, and a chain of its own: the engine runs its normalised
    // order and the settings keep that one.
    Poco::JSON::Object::Ptr speech = parse(engine.paramsSnapshotWithChain());
    // The speech bank is built from the engine's own snapshot, then given ratio 7.0 and a chain
    // that holds one known id and one unknown id.
    speech->getObject("glue")->set("ratio", 7.0);
    Poco::JSON::Array::Ptr chain = new Poco::JSON::Array;
    chain->add("eq");
    chain->add("no-such-stage");
    speech->set("chain", chain);
    std::ostringstream speechText;
    speech->stringify(speechText);
    ASSERT_TRUE(settings->saveBank("speech", speechText.str(), false));
    // Sets preset name "signature" with the modified flag on. The switch's log line then reports
    // this as 'signature' (modified).
    ASSERT_TRUE(settings->setBankMeta("speech", BankMeta{"signature", true, ""}));
    ASSERT_TRUE(switchBank(settings.get(), &engine, "speech", &registry));
    EXPECT_EQ(engine.config.glue.ratio, 7.0);
    EXPECT_EQ(glueRatioIn(settings->bank("temp")), 5.0);   // left: the live state went in
    EXPECT_EQ(settings->chainOrder(), engine.chainOrder());
    VantorelEngine fresh{EngineConfig{}};
    // The expected order comes from a fresh engine given only "eq". The unknown id must be
    // dropped, and whatever else normalisation does to the order must match.
    EXPECT_EQ(engine.chainOrder(), fresh.setChainOrder({"eq"}));
    EXPECT_EQ(log.texts(kWsLog, P_INFO).back(), "bank switch temp -> speech: 'signature' (modified)");
    EXPECT_EQ(settings->bankMeta("speech").presetName, "signature");

    // Music still holds the 3.0 stored by the first switch, since no later step wrote to it.
    ASSERT_TRUE(switchBank(settings.get(), &engine, "music", &registry));
    EXPECT_EQ(engine.config.glue.ratio, 3.0);
    EXPECT_EQ(log.texts(kWsLog, P_INFO).back(), "bank switch speech -> music: '(no preset)'");
}

// A stored active bank name may contain a line break. Its log line must replace the break with '?'
// so the forged second line stays on the switch's own line.
TEST_F(BankMessages, AStoredActiveBankNameWithALineBreakStaysOnTheSwitchsLine) {
    // settings.json may name any active bank; the switch leaves it for a bank that exists.
    const std::string path = folder.file("stored.json");
    std::ofstream(path) << R"({"banks": {"active": "x\n[2099-01-01 00:00:00] FORGED"}})";
    Settings stored(path);
    LogRecorder log({kWsLog});
    // The switch succeeds even though the bank being left does not exist, because only the target
    // has to be a real bank.
    ASSERT_TRUE(switchBank(&stored, &engine, "music", &registry));
    EXPECT_EQ(log.texts(kWsLog, P_INFO).back(), "bank switch x?[2099-01-01 00:00:00] FORGED -> music: '(no preset)'");
}

TEST_F(BankMessages, SwitchWithoutItsPartsOrToNoBankReturnsFalseAndSendsNothing) {
    // A missing Settings or a missing engine makes the switch return false before it does
    // anything.
    EXPECT_FALSE(switchBank(nullptr, &engine, "music", &registry));
    EXPECT_FALSE(switchBank(settings.get(), nullptr, "music", &registry));
    // Bank names are case-sensitive. "B" is a slot name, not a bank name, so switchBank refuses
    // it, and so does "tmp".
    for (const char* name : {"", "Music", "SPEECH", "B", "tmp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(switchBank(settings.get(), &engine, name, &registry));
    }
    // Music is still empty, so none of the refused calls stored the live state first.
    EXPECT_EQ(settings->bank("music"), "");
    EXPECT_EQ(settings->activeBank(), "music");
    EXPECT_TRUE(typesForA().empty());
    // Without a registry the switch happens and nothing is sent.
    EXPECT_TRUE(switchBank(settings.get(), &engine, "speech", nullptr));
    EXPECT_EQ(settings->activeBank(), "speech");
    EXPECT_TRUE(typesForB().empty());
}

// Makes the switch throw half-way, then runs two more switches at once. If the thrown exception
// had left the switch's mutex locked, neither of them could finish.
TEST_F(BankMessages, AnExceptionInsideTheSwitchReleasesItsMutex) {
    Poco::Logger& ws = Poco::Logger::get(kWsLog);
    // The second argument tells AutoPtr to take its own reference, so the original channel
    // survives while the throwing one replaces it.
    Poco::AutoPtr<Poco::Channel> saved(ws.getChannel(), true);
    const int level = ws.getLevel();
    ws.setChannel(new ThrowingChannel);
    // INFO level is needed so the "bank switch " line is really emitted and reaches the throwing
    // channel.
    ws.setLevel(Poco::Message::PRIO_INFORMATION);
    EXPECT_THROW(switchBank(settings.get(), &engine, "speech", &registry), Poco::IOException);
    // The channel and level are restored before the concurrent switches, so those switches log
    // normally and cannot throw.
    ws.setChannel(saved);
    ws.setLevel(level);

    auto first = std::async(std::launch::async, [&] { return switchBank(settings.get(), &engine, "temp", &registry); });
    auto second = std::async(std::launch::async, [&] { return switchBank(settings.get(), &engine, "music", &registry); });
    // A 20-second bound turns a stuck switch into a reported failure.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a switch never finished";
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a switch never finished";
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// Sets the master bypass from different field combinations. The engine, the stored setting and the
// broadcast to both browsers must all agree.
TEST_F(BankMessages, MasterBypassWinsByBypassedAndIsStoredAndBroadcast) {
    struct Case {
        std::string fields;
        bool bypassed;
    };
    // "bypassed" wins whenever it is present, whatever "bypass" says; neither field at all means
    // false.
    const Case cases[] = {
        {R"("bypass":true)", true},          {R"("bypass":true,"bypassed":false)", false},
        {R"("bypassed":true)", true},        {R"("bypass":false,"bypassed":true)", true},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // The comma is added only when there are fields, e.g. the empty case sends
        // {"type":"vantorel.bypass.set"}.
        fromA(R"({"type":"vantorel.bypass.set")" + std::string(c.fields.empty() ? "" : ",") + c.fields + "}");
        EXPECT_EQ(engine.isBypassed(), c.bypassed);
        EXPECT_EQ(settings->getMasterBypass(), c.bypassed);
        // The expected text lists "bypassed" before "type", and exact string comparison depends on
        // that key order.
        const std::string state = std::string(R"({"bypassed":)") + (c.bypassed ? "true" : "false") +
                                  R"(,"type":"vantorel.bypass.state"})";
        EXPECT_EQ(nextA(), state);
        EXPECT_EQ(nextB(), state);
    }
    fromA(R"({"type":"vantorel.bypass.set","bypass":true})");
    (void)nextA();
    (void)nextB();
    // Flushing writes the settings to disk, so the file itself can be checked for masterBypass
    // true.
    settings->flush();
    EXPECT_TRUE(parse(readFile(folder.file("settings.json")))->getValue<bool>("masterBypass"));

    // The request answers the sender only; so do both bank state requests.
    fromB(R"({"type":"vantorel.bypass.request"})");
    EXPECT_EQ(nextB(), R"({"bypassed":true,"type":"vantorel.bypass.state"})");
    // Both request types get the same full bank state, sent only to browser B, which asked.
    for (const char* type : {"vantorel.bank.state.request", "vantorel.ab.state.request"}) {
        fromB(std::string(R"({"type":")") + type + "\"}");
        EXPECT_EQ(nextB(), bankStateJson(settings.get()));
    }
    // Browser A received none of the replies to B's requests.
    EXPECT_TRUE(typesForA().empty());
}

TEST_F(BankMessages, CopyCarriesTheStoredTextAndItsBookkeeping) {
    engine.setGlueParam("ratio", 2.5);
    ASSERT_TRUE(switchBank(settings.get(), &engine, "speech", &registry));   // speech stored with 2.5
    ASSERT_TRUE(settings->setBankMeta("speech", BankMeta{"voice", true, "1.0.0"}));
    engine.setGlueParam("ratio", 4.0);
    ASSERT_TRUE(switchBank(settings.get(), &engine, "music", &registry));    // speech keeps 4.0 as it is left
    (void)typesForA();
    (void)typesForB();
    // Speech's stored text is kept as it stands after the switches, so the copy can be compared to
    // it exactly.
    const std::string speechText = settings->bank("speech");

    // From a stored bank while another is active: its text and meta, nothing else changes.
    fromA(R"({"type":"vantorel.bank.copy","from":"S","to":"temp"})");
    EXPECT_EQ(settings->bank("temp"), speechText);
    EXPECT_EQ(settings->bankMeta("temp"), (BankMeta{"voice", true, "1.0.0"}));
    EXPECT_EQ(settings->activeBank(), "music");
    // A copy that does not switch broadcasts only the bank state.
    EXPECT_EQ(typesForB(), std::vector<std::string>{"vantorel.bank.state"});

    // From the active bank: the live state is stored into it first.
    engine.setGlueParam("ratio", 6.0);
    fromA(R"({"type":"vantorel.bank.copy","from":"music","to":"speech"})");
    EXPECT_EQ(glueRatioIn(settings->bank("music")), 6.0);
    EXPECT_EQ(glueRatioIn(settings->bank("speech")), 6.0);
    EXPECT_EQ(typesForB(), std::vector<std::string>{"vantorel.bank.state"});

    // An empty source, or a name that is no bank, does nothing.
    TemporaryFolder other;
    // Settings in a fresh folder has no stored banks, so copying from temp has nothing to copy.
    Settings empty(other.file("settings.json"));
    WsHandler emptyHandler(&registry, &engine, "", storage.get(), &empty);
    fromA(emptyHandler, R"({"type":"vantorel.bank.copy","from":"temp","to":"music"})");
    // "B" is not a bank name for a copy target, so this copy is ignored as well.
    fromA(R"({"type":"vantorel.bank.copy","from":"temp","to":"B"})");
    EXPECT_EQ(empty.bank("music"), "");
    EXPECT_TRUE(typesForB().empty());

    // With "switch" the target becomes active and the switch tells everyone.
    fromA(R"({"type":"vantorel.bank.copy","from":"speech","to":"T","switch":true})");
    EXPECT_EQ(settings->activeBank(), "temp");
    // Temp now holds speech's text, which got 6.0 from the earlier copy, so applying temp gives
    // ratio 6.0.
    EXPECT_EQ(engine.config.glue.ratio, 6.0);
    EXPECT_EQ(typesForB(), kSwitchMessages);
}

// Slot B maps to the speech bank. Storing into it saves the live state there, copies the active
// bank's meta, and makes that bank active.
TEST_F(BankMessages, AbStoreMakesTheSlotActiveWithTheLiveStateAndTheActiveBanksPreset) {
    ASSERT_TRUE(switchBank(settings.get(), &engine, "music", &registry));
    ASSERT_TRUE(settings->setBankMeta("music", BankMeta{"signature", true, "1.2.3"}));
    (void)typesForB();
    engine.setGlueParam("ratio", 8.0);
    fromA(R"({"type":"vantorel.ab.store","slot":"B"})");
    EXPECT_EQ(settings->activeBank(), "speech");
    EXPECT_EQ(glueRatioIn(settings->bank("speech")), 8.0);
    EXPECT_EQ(settings->bankMeta("speech"), (BankMeta{"signature", true, "1.2.3"}));
    EXPECT_EQ(engine.config.glue.ratio, 8.0);
    // The engine keeps running the same state, so only the bank state and the preset list are
    // broadcast, not the four switch messages.
    EXPECT_EQ(typesForB(), (std::vector<std::string>{"vantorel.bank.state", "vantorel.preset.list"}));

    // An unknown slot and an unknown message type are both ignored without a warning.
    for (const char* message : {R"({"type":"vantorel.ab.store","slot":"C"})", R"({"type":"vantorel.ab.trim"})"}) {
        SCOPED_TRACE(message);
        LogRecorder log({kWsLog});
        fromA(message);
        EXPECT_EQ(settings->activeBank(), "speech");
        EXPECT_TRUE(typesForB().empty());
        EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty());
    }
}

TEST_F(BankMessages, ChainOrderIsNormalisedStoredAuditedAndBroadcast) {
    // A chain order request is answered only to the browser that asked.
    fromB(R"({"type":"vantorel.chain.order.request"})");
    EXPECT_EQ(nextB(), engine.chainOrderJson());
    EXPECT_TRUE(typesForA().empty());

    // The order holds a duplicate, an unknown id and a non-string, and the result must match a
    // fresh engine given only "eq".
    fromA(R"({"type":"vantorel.chain.order.set","order":["eq","eq","no-such-stage",7]})");
    VantorelEngine fresh{EngineConfig{}};
    const std::vector<std::string> expected = fresh.setChainOrder({"eq"});
    EXPECT_EQ(engine.chainOrder(), expected);
    EXPECT_EQ(settings->chainOrder(), expected);
    // Everyone hears of it, the sender included; the active bank then counts as modified.
    EXPECT_EQ(nextA(), engine.chainOrderJson());
    EXPECT_EQ(nextB(), engine.chainOrderJson());
    EXPECT_TRUE(settings->bankMeta("music").modified);

    // The change is audited once. The row holds the sender's peer as its user, an empty old value
    // and the new ids joined by commas without spaces.
    const auto rows = storage->recent(10, std::string("chain"));
    ASSERT_EQ(rows.size(), 1u);
    std::string ids;
    // Builds the expected audit value, e.g. the ids a, b and c become "a,b,c".
    for (const std::string& id : expected) ids += (ids.empty() ? "" : ",") + id;
    EXPECT_EQ(rows[0].username, peerA);
    EXPECT_EQ(rows[0].key, "order");
    EXPECT_EQ(rows[0].old_value, "");
    EXPECT_EQ(rows[0].new_value, ids);
    EXPECT_EQ(rows[0].reason, "ws");
    EXPECT_EQ(ids.find(' '), std::string::npos);

    // Anything but an array restores the default order.
    fromA(R"({"type":"vantorel.chain.order.set","order":"eq"})");
    EXPECT_EQ(engine.chainOrder(), fresh.setChainOrder({}));
}

TEST_F(BankMessages, WithoutSettingsOnlyTheBypassAndTheStateRequestsAct) {
    // A handler without Settings must ignore every bank message.
    WsHandler bare(&registry, &engine, "", storage.get(), nullptr);
    for (const char* message :
         {R"({"type":"vantorel.ab.switch","slot":"B"})", R"({"type":"vantorel.bank.switch","bank":"speech"})",
          R"({"type":"vantorel.bank.copy","from":"music","to":"temp"})", R"({"type":"vantorel.ab.store","slot":"B"})"}) {
        SCOPED_TRACE(message);
        fromA(bare, message);
        EXPECT_TRUE(typesForB().empty());
    }
    // The bypass still works without Settings and still reaches both browsers.
    fromA(bare, R"({"type":"vantorel.bypass.set","bypass":true})");
    EXPECT_TRUE(engine.isBypassed());
    EXPECT_EQ(nextB(), R"({"bypassed":true,"type":"vantorel.bypass.state"})");
    EXPECT_EQ(nextA(), R"({"bypassed":true,"type":"vantorel.bypass.state"})");
    fromA(bare, R"({"type":"vantorel.bank.state.request"})");
    const auto state = parse(nextA());
    // Without Settings, the state reply has no banks field and reports hasMusic and hasB as false.
    EXPECT_FALSE(state->has("banks"));
    EXPECT_FALSE(state->getValue<bool>("hasMusic"));
    EXPECT_FALSE(state->getValue<bool>("hasB"));
}

// Music to a temp bank never stored: the sound goes on exactly as a twin engine's that did not switch.
TEST(BankSwitchSound, ToAnEmptyBankTheOutputStaysSampleForSample) {
    TemporaryFolder folder;
    Settings settings(folder.file("settings.json"));
    // Builds two identical engines with every stage on and glue ratio 4.0, both prepared offline
    // for 256-frame blocks.
    const auto make = [] {
        // Every stage on: a stage whose setter disturbs its state when given the value it already has
        // would show here.
        EngineConfig config;
        config.subsonic.enabled = config.subsonic.lp_enabled = true;
        config.dehum.enabled = config.declip.enabled = config.dehiss.enabled = config.phase.enabled = true;
        config.expander.enabled = config.desser.enabled = config.dyneq.enabled = config.brickwall.enabled = true;
        config.softclip.enabled = config.mbc.enabled = config.msc.enabled = config.bassmono.enabled = true;
        config.mbagc.enabled = config.autoeq.enabled = config.agc.enabled = config.delos.enabled = true;
        config.bassdrive.enabled = config.natdyn.enabled = config.truebass.enabled = config.exciter.enabled = true;
        config.glue.enabled = config.stereo.enabled = config.bassmax.enabled = config.eq.enabled = true;
        config.glue.ratio = 4.0;
        auto engine = std::make_unique<VantorelEngine>(config);
        engine->prepareOffline(256);
        return engine;
    };
    auto switching = make();
    auto twin = make();
    // Input for 40 blocks of 256 interleaved stereo frames. Both engines get exactly the same
    // samples.
    const auto input = pinkNoise(0.8, 256 * 40, 2, 31);
    std::vector<float> outSwitching(input.size()), outTwin(input.size());
    for (std::size_t block = 0; block < 40; ++block) {
        // The offset is in interleaved samples, e.g. block 20 starts at sample 20 × 256 × 2 =
        // 10240.
        const std::size_t at = block * 256 * 2;
        if (block == 20) {
            // The switch comes half-way through the stream, with no registry, to a temp bank that
            // has never been stored.
            ASSERT_TRUE(switchBank(&settings, switching.get(), "temp", nullptr));
        }
        processChain(*switching, outSwitching.data() + at, input.data() + at, 256, false);
        processChain(*twin, outTwin.data() + at, input.data() + at, 256, false);
    }
    EXPECT_EQ(settings.activeBank(), "temp");
    // Exact float equality, sample by sample. ASSERT stops at the first difference and reports its
    // index.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(outSwitching[i], outTwin[i]) << "sample " << i;
}

} // namespace bank_messages_test
} // namespace
