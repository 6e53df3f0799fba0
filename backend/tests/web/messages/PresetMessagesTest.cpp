// The preset list, apply, save, import and delete messages and the stage and plug-in slot reload,
// dispatched as if a browser had sent them, with Settings and Storage in a temporary folder.
#include "web/messages/PresetMessages.h"

#include "web/messages/MessageReaders.h"
#include "web/LogLimiter.h"
#include "core/Version.h"
#include "engines/control/ChainOrder.h"
#include "engines/control/FactoryPresets.h"
#include "platform/faults/FaultGuard.h"
#include "vst/VstManager.h"

#include "support/DispatcherFixture.h"
#include "support/LogRecorder.h"
#include "support/LogTap.h"
#include "support/TestPlugin.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {
namespace preset_messages_test {
using namespace vantorel;
using namespace vantorel::test;
using Poco::Data::Keywords::now;

namespace {

// Reads the glue stage's ratio out of a preset or snapshot text, so a stored preset can be checked
// against a plain number.
double glueRatioIn(const std::string& presetText) {
    return parse(presetText)->getObject("glue")->getValue<double>("ratio");
}

// A preset text: the live snapshot with the glue ratio changed, without a chain unless asked for.
std::string presetWithGlueRatio(VantorelEngine& engine, double ratio, bool withChain) {
    // The snapshot with the chain gives a full bank text for the stage reload tests; the one
    // without it sends an apply down the path that logs that the preset carries no chain and
    // restores the default order.
    Poco::JSON::Object::Ptr preset = parse(withChain ? engine.paramsSnapshotWithChain() : engine.paramsSnapshot());
    preset->getObject("glue")->set("ratio", ratio);
    std::ostringstream text;
    preset->stringify(text);
    return text.str();
}

// The test bodies use engine, settings, storage, handler and the two browsers A and B from
// DispatcherFixture; these helpers read what one browser received without touching the other's
// queue.
class PresetMessages : public DispatcherFixture {
protected:
    // The types the browser reads until the answer to a ping dispatched now, meter ticks left out.
    std::vector<std::string> typesUntilPong(const std::shared_ptr<WsClient>& client, Poco::Net::WebSocket& browser,
                                            const std::string& peer) {
        // The ping is dispatched after everything the earlier message queued, so its pong marks
        // the end of that message's output for this browser.
        dispatchMessage(*handler, R"({"type":"ping"})", client->socket(), peer);
        std::vector<std::string> types;
        // The bound of 64 frames makes a missing pong fail the test instead of hanging it; meter
        // ticks come on their own timer and would make the list depend on timing, so they are
        // dropped.
        for (int i = 0; i < 64; ++i) {
            const std::string type = typeOf(next(browser));
            if (type == "pong") return types;
            if (type != "vantorel.meters.tick") types.push_back(type);
        }
        ADD_FAILURE() << "no pong among 64 messages";
        return types;
    }
    // Each call reads and empties that browser's queue, which is why the tests call these with
    // (void) to discard earlier broadcasts before the next check.
    std::vector<std::string> typesForA() { return typesUntilPong(clientA, *browserA, peerA); }
    std::vector<std::string> typesForB() { return typesUntilPong(clientB, *browserB, peerB); }

    // A refused message: exactly one warning, no info line, and nothing broadcast to B, so the
    // refusal changed nothing another browser could see.
    void expectOnlyWarning(LogRecorder& log, const std::string& warning) {
        EXPECT_EQ(log.texts(kWsLog, P_WARN), std::vector<std::string>{warning});
        EXPECT_TRUE(log.texts(kWsLog, P_INFO).empty());
        EXPECT_TRUE(typesForB().empty());
    }
};

} // namespace

// Only B asked, so only B gets the list, in exactly the form presetListJson builds from the stored
// user presets and the factory list; A's queue stays empty.
TEST_F(PresetMessages, ListRequestAnswersTheSenderOnly) {
    ASSERT_TRUE(settings->saveUserPreset("Mine", "{}"));
    fromB(R"({"type":"vantorel.preset.list.request"})");
    EXPECT_EQ(nextB(), presetListJson(settings.get(), factoryPresets()));
    EXPECT_TRUE(typesForA().empty());
}

TEST_F(PresetMessages, ApplyingAFactoryPresetLoadsTheActiveBankAndTellsEveryone) {
    LogRecorder log({kWsLog});
    fromA(R"({"type":"vantorel.preset.apply","id":"music"})");

    // The reference engine rebuilds the expected state from the factory preset alone, overlay
    // first and then its chain order, so any difference in the dispatched path shows up as a
    // snapshot mismatch.
    VantorelEngine reference{EngineConfig{}};
    ASSERT_TRUE(reference.applyPresetOverlay(findFactoryPreset("music")->json));
    std::vector<std::string> chain;
    ASSERT_TRUE(parseChainOrder(findFactoryPreset("music")->json, chain));
    reference.setChainOrder(chain);
    EXPECT_EQ(engine.paramsSnapshotWithChain(), reference.paramsSnapshotWithChain());
    EXPECT_EQ(settings->chainOrder(), reference.chainOrder());
    // The active bank "music" records the preset it was loaded from, is not modified, and carries
    // the current version; its stored snapshot equals the live engine with the chain.
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"music", false, kVersion}));
    EXPECT_EQ(settings->bank("music"), engine.paramsSnapshotWithChain());
    EXPECT_EQ(log.texts(kWsLog, P_INFO), std::vector<std::string>{"preset 'music': chain order restored from the preset"});

    // One audit row under "preset": the sender's peer as user, "apply" as key, the id as value and
    // "ws" as reason.
    const auto rows = storage->recent(10, std::string("preset"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, peerA);
    EXPECT_EQ(rows[0].key, "apply");
    EXPECT_EQ(rows[0].new_value, "music");
    EXPECT_EQ(rows[0].reason, "ws");
    // Both browsers get the same four broadcasts in this order: parameters, chain order, preset
    // list and bank state.
    const std::vector<std::string> expected{"vantorel.params", "vantorel.chain.order", "vantorel.preset.list",
                                            "vantorel.bank.state"};
    EXPECT_EQ(typesForA(), expected);
    EXPECT_EQ(typesForB(), expected);

    // No change epilogue came with it: the next parameter change marks the bank modified.
    EXPECT_FALSE(settings->bankMeta("music").modified);
    // A params.set runs the change epilogue that the apply skipped, so only now is the bank
    // flagged modified.
    fromA(R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":3})");
    EXPECT_TRUE(settings->bankMeta("music").modified);
}

TEST_F(PresetMessages, AliasesAndUserPresetsResolveAndUnknownIdsOnlyWarn) {
    fromA(R"({"type":"vantorel.preset.apply","id":"broadcast"})");   // a retired id of "music"
    // The alias loads the parameters of "music", yet the bank records the id the client sent.
    EXPECT_EQ(settings->bankMeta("music").presetName, "broadcast");
    VantorelEngine reference{EngineConfig{}};
    ASSERT_TRUE(reference.applyPresetOverlay(findFactoryPreset("music")->json));
    EXPECT_EQ(engine.paramsSnapshot(), reference.paramsSnapshot());
    (void)typesForB();

    // A user preset without a chain: the default order, and the line says so.
    ASSERT_TRUE(settings->saveUserPreset("Mine", presetWithGlueRatio(engine, 9.0, false)));
    LogRecorder log({kWsLog});
    fromA(R"({"type":"vantorel.preset.apply","id":"Mine"})");
    // Ratio 9 comes from the user preset; since it carries no chain, the order falls back to the
    // default.
    EXPECT_EQ(engine.config.glue.ratio, 9.0);
    EXPECT_EQ(engine.chainOrder(), defaultChainOrder());
    EXPECT_EQ(log.texts(kWsLog, P_INFO), std::vector<std::string>{"preset 'Mine': chain order set to default (preset carries none)"});
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"Mine", false, kVersion}));
    (void)typesForB();

    LogRecorder unknown({kWsLog});
    const std::string before = engine.paramsSnapshotWithChain();
    // The escape byte in the id shows as '?' in the warning, so the log line carries no raw
    // control byte.
    fromA(R"({"type":"vantorel.preset.apply","id":"nope\u001b[2J"})");
    expectOnlyWarning(unknown, "preset apply: unknown preset 'nope?[2J'");
    EXPECT_EQ(engine.paramsSnapshotWithChain(), before);
    // Still two audit rows, from the alias apply and from "Mine"; the unknown id writes none.
    EXPECT_TRUE(storage->recent(10, std::string("preset")).size() == 2u);
}

TEST_F(PresetMessages, SaveRefusesFactoryAndEmptyNamesAndReplacesInPlace) {
    // An empty name and two names the save handler refuses; each refusal is a single warning with
    // no user preset stored.
    for (const std::string& name : {std::string(""), std::string("signature"), std::string("vantorel+")}) {
        SCOPED_TRACE(name);
        LogRecorder log({kWsLog});
        fromA(R"({"type":"vantorel.preset.save","name":")" + name + "\"}");
        expectOnlyWarning(log, "preset save: refused name '" + name + "'");
        EXPECT_TRUE(settings->userPresetNames().empty());
    }

    engine.setGlueParam("ratio", 2.0);
    // Each save becomes the preset of the active bank; the names list in the order they were first
    // saved.
    fromA(R"({"type":"vantorel.preset.save","name":"First"})");
    fromA(R"({"type":"vantorel.preset.save","name":"Second"})");
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"Second", false, kVersion}));
    (void)typesForB();

    // Replacing "First" keeps its place; the active bank now counts as loaded from it, not modified.
    ASSERT_TRUE(settings->setBankMeta("speech", BankMeta{"First", false, kVersion}));
    engine.setGlueParam("ratio", 6.0);
    fromA(R"({"type":"vantorel.preset.save","name":"First"})");
    EXPECT_EQ(settings->userPresetNames(), (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(glueRatioIn(settings->userPreset("First")), 6.0);
    EXPECT_TRUE(settings->bankMeta("speech").modified);   // a bank loaded from the old "First"
    EXPECT_EQ(settings->bankMeta("music"), (BankMeta{"First", false, kVersion}));
    // A save leaves the engine alone, so B gets the list and the bank state but no parameters.
    EXPECT_EQ(typesForB(), (std::vector<std::string>{"vantorel.preset.list", "vantorel.bank.state"}));
}

TEST_F(PresetMessages, ImportCountsAddsReplacesAndSkipsAndAnswersTheSender) {
    LogRecorder log({kWsLog});
    // "A" holds an object and is added; "B" holds a number and "music" names a factory preset, and
    // both count as skipped.
    fromA(R"({"type":"vantorel.preset.import","data":{"presets":{"A":{"glue":{"ratio":3}},"B":5,"music":{}}}})");
    // The result goes to the sender only; B sees just the list broadcast.
    EXPECT_EQ(nextA(), R"({"added":1,"replaced":0,"skipped":2,"type":"vantorel.preset.import.result"})");
    EXPECT_EQ(settings->userPresetNames(), std::vector<std::string>{"A"});
    EXPECT_EQ(settings->userPreset("A"), R"({"glue":{"ratio":3}})");
    EXPECT_EQ(log.texts(kWsLog, P_INFO), std::vector<std::string>{"preset import: 1 added, 0 replaced, 2 skipped"});
    EXPECT_EQ(typesForA(), std::vector<std::string>{"vantorel.preset.list"});
    EXPECT_EQ(typesForB(), std::vector<std::string>{"vantorel.preset.list"});

    // A plain name-to-preset object; the bookkeeping names of an export file are never presets.
    fromA(R"({"type":"vantorel.preset.import","data":{"":{},"type":{},"version":{},"app":{},"exported":{},"A":{},"C":{}}})");
    EXPECT_EQ(nextA(), R"({"added":1,"replaced":1,"skipped":5,"type":"vantorel.preset.import.result"})");
    (void)typesForA();
    (void)typesForB();

    // What export writes imports back as replacements; nothing of the engine or the active preset changes.
    const std::string before = engine.paramsSnapshotWithChain();
    const BankMeta active = settings->bankMeta("music");
    // The export holds "A" and "C", both already stored, so importing it back gives replaced 2 and
    // nothing added.
    fromA(R"({"type":"vantorel.preset.import","data":)" + settings->exportPresets() + "}");
    EXPECT_EQ(nextA(), R"({"added":0,"replaced":2,"skipped":0,"type":"vantorel.preset.import.result"})");
    EXPECT_EQ(engine.paramsSnapshotWithChain(), before);
    EXPECT_EQ(settings->bankMeta("music"), active);
    (void)typesForA();
    (void)typesForB();

    LogRecorder nothing({kWsLog});
    // With no data, or data that is no object, the sender still gets an all-zero result, both
    // browsers get the list, and each message logs one warning.
    for (const char* message : {R"({"type":"vantorel.preset.import"})", R"({"type":"vantorel.preset.import","data":5})"}) {
        SCOPED_TRACE(message);
        fromA(message);
        EXPECT_EQ(nextA(), R"({"added":0,"replaced":0,"skipped":0,"type":"vantorel.preset.import.result"})");
        EXPECT_EQ(typesForA(), std::vector<std::string>{"vantorel.preset.list"});
        EXPECT_EQ(typesForB(), std::vector<std::string>{"vantorel.preset.list"});
    }
    EXPECT_EQ(nothing.texts(kWsLog, P_WARN),
              (std::vector<std::string>{"preset import: nothing usable in the payload",
                                        "preset import: nothing usable in the payload"}));
}

TEST_F(PresetMessages, DeleteOfAUserPresetClearsTheBanksLoadedFromIt) {
    ASSERT_TRUE(settings->saveUserPreset("Mine", "{}"));
    ASSERT_TRUE(settings->setBankMeta("speech", BankMeta{"Mine", true, kVersion}));
    // An unknown name, a factory name and an empty name are each deleted without any broadcast.
    for (const char* name : {"unknown", "signature", ""}) {
        SCOPED_TRACE(name);
        fromA(std::string(R"({"type":"vantorel.preset.delete","name":")") + name + "\"}");
        EXPECT_TRUE(typesForB().empty());
    }
    fromA(R"({"type":"vantorel.preset.delete","name":"Mine"})");
    EXPECT_TRUE(settings->userPresetNames().empty());
    // Deleting "Mine" resets the metadata of "speech", which was loaded from it, to an empty
    // BankMeta.
    EXPECT_EQ(settings->bankMeta("speech"), BankMeta{});
    EXPECT_EQ(typesForB(), (std::vector<std::string>{"vantorel.preset.list", "vantorel.bank.state"}));
}

TEST_F(PresetMessages, StageReloadTakesTheActivePresetElseTheStoredBankElseSignature) {
    // With neither an active preset nor a stored bank, a reload falls back to the factory
    // "signature" values.
    const double signatureRatio = glueRatioIn(findFactoryPreset("signature")->json);

    // Nothing stored: the house sound.
    engine.setGlueParam("ratio", 11.0);
    LogRecorder log({kWsLog});
    // "kind" names the stage; the info line says "active preset" even when the values came from
    // "signature".
    fromA(R"({"type":"vantorel.stage.reload","kind":"glue"})");
    EXPECT_EQ(engine.config.glue.ratio, signatureRatio);
    EXPECT_EQ(log.texts(kWsLog, P_INFO).front(), "reloaded settings for stage 'glue' from active preset");
    EXPECT_EQ(typesForB().front(), "vantorel.params");
    const auto rows = storage->recent(10, std::string("stage"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "reload");
    EXPECT_EQ(rows[0].new_value, "glue");
    EXPECT_EQ(rows[0].username, peerA);
    EXPECT_TRUE(settings->bankMeta("music").modified);   // the change epilogue ran

    // A stored bank and no preset: the bank's own snapshot ("stage" when "kind" is empty).
    ASSERT_TRUE(settings->saveBank("music", presetWithGlueRatio(engine, 4.5, true), true));
    engine.setGlueParam("ratio", 11.0);
    // filter.reload is accepted as well, and with an empty "kind" the stage is read from "stage".
    fromA(R"({"type":"vantorel.filter.reload","kind":"","stage":"glue"})");
    EXPECT_EQ(engine.config.glue.ratio, 4.5);

    // An active user preset wins over the bank.
    ASSERT_TRUE(settings->saveUserPreset("Mine", presetWithGlueRatio(engine, 7.5, false)));
    // With the active preset "Mine" (ratio 7.5) set, it wins over the stored bank (4.5).
    ASSERT_TRUE(settings->setActivePreset("Mine", kVersion));
    engine.setGlueParam("ratio", 11.0);
    fromA(R"({"type":"vantorel.stage.reload","stage":"glue"})");
    EXPECT_EQ(engine.config.glue.ratio, 7.5);
    (void)typesForB();

    // A stage that cannot be reloaded (here: defaults that no longer read as JSON) only warns.
    const std::string defaults = engine.defaultsJson;
    // Defaults that no longer parse make the reload fail; they are restored right after so the
    // later steps and the fixture see a working engine.
    engine.defaultsJson = "not json";
    LogRecorder failed({kWsLog});
    fromA(R"({"type":"vantorel.stage.reload","kind":"glue"})");
    expectOnlyWarning(failed, "failed to reload stage 'glue'");
    engine.defaultsJson = defaults;
    // A reload that names no stage at all broadcasts nothing.
    fromA(R"({"type":"vantorel.stage.reload"})");
    EXPECT_TRUE(typesForB().empty());
}

TEST_F(PresetMessages, ReloadOfAStageTheEngineDoesNotHaveOnlyWarns) {
    // Even an active preset that carries the name does not make it a stage of the engine.
    ASSERT_TRUE(settings->saveUserPreset("Odd", R"({"nope-stage":{"enabled":true},"glue":{"ratio":3}})"));
    struct Case {
        std::string name;
        std::string activePreset;
        std::string shown;
    };
    // In the third name each byte of the CR LF and of the two multi-byte sequences shows as '?': 2
    // + 2 + 3 = 7.
    const Case cases[] = {
        {"nope-stage", "", "nope-stage"},
        {"nope-stage", "Odd", "nope-stage"},
        {"nope\r\n\xC2\x85\xE2\x80\xA8" "stage", "", "nope???????" "stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.activePreset);
        ASSERT_TRUE(settings->setActivePreset(c.activePreset, kVersion));
        markBankLoaded();
        const std::string before = engine.paramsSnapshot();
        // Poco builds the message, so the raw bytes of the name are escaped as JSON instead of
        // spliced into the text.
        Poco::JSON::Object message;
        message.set("type", std::string("vantorel.filter.reload"));
        message.set("stage", c.name);
        std::ostringstream text;
        message.stringify(text);
        // The engine's logger is recorded too, so a single line in total proves the engine logged
        // nothing of its own.
        LogRecorder log({kWsLog, "vantorel.engine"});
        fromA(text.str());
        EXPECT_EQ(log.texts(kWsLog, P_WARN), std::vector<std::string>{"failed to reload stage '" + c.shown + "'"});
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(engine.paramsSnapshot(), before);
        // No audit row, no parameter change and no flag on the bank: the failed reload leaves
        // every trace untouched.
        EXPECT_TRUE(storage->recent(10, std::string("stage")).empty());
        EXPECT_FALSE(settings->bankMeta("music").modified);   // no change epilogue
        EXPECT_TRUE(typesForA().empty());
        EXPECT_TRUE(typesForB().empty());
    }
}

TEST_F(PresetMessages, AnAuditRowThatCannotBeWrittenNeverUndoesTheReload) {
    {
        // The SQLite connector must be registered before a Session can be opened by that name; the
        // block closes the session before anything is dispatched.
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::Session session("SQLite", folder.file("vantorel.db"));
        // With the audit table gone, every audit insert fails, while the reload itself must still
        // complete and broadcast.
        session << "DROP TABLE param_audit", now;
    }
    engine.setGlueParam("ratio", 11.0);
    LogRecorder log({kWsLog});
    fromA(R"({"type":"vantorel.stage.reload","kind":"glue"})");
    EXPECT_EQ(engine.config.glue.ratio, glueRatioIn(findFactoryPreset("signature")->json));
    EXPECT_EQ(log.texts(kWsLog, P_WARN), std::vector<std::string>{"param audit entry not written"});
    EXPECT_EQ(typesForB().front(), "vantorel.params");

    // The preset apply goes on without its row too.
    fromA(R"({"type":"vantorel.preset.apply","id":"music"})");
    // The apply still records its preset on the bank although its audit row cannot be written.
    EXPECT_EQ(settings->bankMeta("music").presetName, "music");
}

TEST_F(PresetMessages, PluginSlotReloadLoadsTheStoredPluginWithItsValuesOrKeepsTheOneItHas) {
    platform::FaultGuard::prepareThread();
    TestPlugin plugin;
    // The test plug-in gets four parameters, so the stored id 2 exists and its value 0.25 reaches
    // both the update and the plug-in.
    plugin.setParams(4);
    const std::string path = TestPlugin::withVstPluginMain();
    // The key "slot3" is what selects slot 3; the stored block sets enabled, wet/dry and one
    // parameter value.
    ASSERT_TRUE(settings->setVstJson(R"({"slot3":{"path":")" + path +
                                     R"(","enabled":false,"wet_dry":0.5,"params":[{"id":2,"value":0.25}]}})"));
    fromA(R"({"type":"vantorel.stage.reload","kind":"vst3"})");
    // The slot update reaches B, which did not send the reload; A's copy is discarded afterwards.
    const auto slot = parse(nextB())->getObject("slot");
    EXPECT_EQ(slot->getValue<int>("slot"), 3);
    EXPECT_EQ(slot->getValue<std::string>("path"), path);
    EXPECT_EQ(slot->getValue<std::string>("name"), "Test Gain");
    EXPECT_FALSE(slot->getValue<bool>("enabled"));
    EXPECT_EQ(slot->getValue<double>("wet_dry"), 0.5);
    EXPECT_EQ(slot->getArray("params")->getObject(2)->getValue<double>("value"), 0.25);
    EXPECT_EQ(plugin.parameter(2), 0.25f);
    (void)nextA();

    // A stored plug-in that does not load: no update, and the slot keeps the plug-in it has.
    ASSERT_TRUE(settings->setVstJson(R"({"slot3":{"path":"/nonexistent/vantorel/NoSuch-vst.so"}})"));
    LogRecorder log({kWsLog});
    fromA(R"({"type":"vantorel.stage.reload","kind":"vst3"})");
    EXPECT_TRUE(typesForB().empty());
    EXPECT_TRUE(log.texts(kWsLog, P_INFO).empty());
    // The slot still reports the path of the plug-in loaded before.
    EXPECT_EQ(engine.vstManager()->getSlotConfig(3).path, path);
}

TEST_F(PresetMessages, PluginSlotReloadReadsTheStoredBlock) {
    ASSERT_TRUE(settings->setVstJson(R"({"slot3":{"path":"","enabled":true,"wet_dry":1.0}})"));
    // "vst 3" and "vst3rd" reach slot 3 as well, so only the digits after "vst" decide the slot.
    for (const char* name : {"vst3", "vst 3", "vst3rd"}) {
        SCOPED_TRACE(name);
        LogRecorder log({kWsLog});
        fromA(std::string(R"({"type":"vantorel.stage.reload","kind":")") + name + "\"}");
        const auto update = parse(nextB());
        EXPECT_EQ(update->getValue<std::string>("type"), "vantorel.vst.slot.update");
        EXPECT_EQ(update->getObject("slot")->getValue<int>("slot"), 3);
        EXPECT_EQ(log.texts(kWsLog, P_INFO), std::vector<std::string>{"reloaded settings for VST slot 3"});
        (void)nextA();
    }
    struct Case {
        const char* name;
        const char* warning;   // empty: nothing at all
    };
    // Slots 9 and 0 and a slot without a stored key stay silent; a missing number or one beyond
    // the int range warns.
    const Case cases[] = {
        {"vst9", ""},
        {"vst0", ""},
        {"vst4", ""},   // no stored key for slot 4
        {"vstx", "VST slot reload from settings failed: no slot number after \"vst\""},
        {"vst", "VST slot reload from settings failed: no slot number after \"vst\""},
        {"vst99999999999", "VST slot reload from settings failed: slot number beyond the integer range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log({kWsLog});
        fromA(std::string(R"({"type":"vantorel.stage.reload","kind":")") + c.name + "\"}");
        EXPECT_TRUE(typesForB().empty());
        const auto warnings = log.texts(kWsLog, P_WARN);
        if (*c.warning == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
    }
}

TEST_F(PresetMessages, ClientChosenNamesReachTheLogAsOneLineOfValidUtf8) {
    // Preset names and broken messages of any bytes: each line they reach stays one line, and the log
    // file stays valid UTF-8. Bytes that are no UTF-8 cannot travel inside a JSON message (the parser
    // refuses them), so they reach the log only through the parser's complaint.
    const struct {
        std::string name;
        bool validUtf8;
    } cases[] = {
        {"Morning\nshow", true},
        {"Evening\r\n2026-01-01 00:00:00.000 [Error] vantorel.app: forged line", true},
        {"ctl\x01\x1b[31mred\x7f", true},
        {"nel\xc2\x85line\xe2\x80\xa8sep", true},
        {"bad\xff\xfe utf8\xc3", false},
    };
    // The message is built with Poco so that any bytes in the value are escaped as JSON and the
    // message stays parseable.
    const auto message = [](const char* type, const char* field, const std::string& value) {
        Poco::JSON::Object object;
        object.set("type", std::string(type));
        object.set(field, value);
        std::ostringstream text;
        object.stringify(text);
        return text.str();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log({kWsLog, "vantorel.settings", "vantorel.engine"});
        if (c.validUtf8) {
            // Save, apply, two bank switches and an apply of an unknown name: each produces one
            // line that carries the name.
            fromA(message("vantorel.preset.save", "name", c.name));
            fromA(message("vantorel.preset.apply", "id", c.name));
            // The bank switch line names the preset the bank was loaded from.
            fromA(R"({"type":"vantorel.bank.switch","bank":"speech"})");
            fromA(R"({"type":"vantorel.bank.switch","bank":"music"})");
            fromA(message("vantorel.preset.apply", "id", c.name + "?"));
            // The name itself is kept unchanged where it is data, not a log line.
            EXPECT_EQ(settings->activeBankPreset(), c.name);
        }
        // A message that is no JSON: the parser's complaint quotes the client's bytes.
        LogLimiter::instance().resetForTesting();
        // The name follows the colon unquoted and the object is never closed, so this text is
        // never valid JSON.
        fromA("{\"type\":" + c.name);

        // Valid names must appear once in each kind of preset line; invalid bytes appear only in
        // the single parser complaint.
        std::size_t bankLines = 0, applyLines = 0, unknownLines = 0, malformedLines = 0;
        for (const auto& line : log.lines()) {
            EXPECT_TRUE(staysOneValidLine(line.text)) << line.text;
            bankLines += line.text.rfind("bank switch speech -> music: '", 0) == 0;
            applyLines += line.text.rfind("preset '", 0) == 0;
            unknownLines += line.text.rfind("preset apply: unknown preset '", 0) == 0;
            malformedLines += line.text.find("dropped: not a JSON object") != std::string::npos;
        }
        const std::size_t presetLines = c.validUtf8 ? 1u : 0u;
        EXPECT_EQ(bankLines, presetLines);
        EXPECT_EQ(applyLines, presetLines);
        EXPECT_EQ(unknownLines, presetLines);
        EXPECT_EQ(malformedLines, 1u);
    }
}

} // namespace preset_messages_test
} // namespace
