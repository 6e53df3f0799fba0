// The message dispatcher's envelope, layouts, stage parameters, solo and meters messages, against real
// sockets (support/DispatcherFixture.h).
#include "web/messages/MessageDispatcher.h"

#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"

#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/WsTestHarness.h"
#include "support/DispatcherFixture.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace message_dispatcher_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Gives the tests their MessageDispatcher prefix. The fixture supplies the engine, registry,
// settings, storage, two browsers and the fromA, nextA and expectNothingMore helpers used
// throughout.
class MessageDispatcher : public DispatcherFixture {};

// --- Envelope ----------------------------------------------------------------------------------------------

TEST_F(MessageDispatcher, MalformedMessagesAreDroppedWithTheirWarning) {
    // When warningEnd is empty the warning must equal the start exactly. Otherwise the parser's
    // own complaint sits between the start and the end and is checked only by its bounds.
    struct Case {
        std::string text;
        std::string warningStart;  // the peer label is put in front of " dropped"
        std::string warningEnd;
    };
    // The first three inputs parse as something other than an object or not at all. The last three
    // are objects whose "type" is missing, empty or null, and all three get the same warning.
    const Case cases[] = {
        {"this is not json", " dropped: not a JSON object (", ")"},
        {"[1,2,3]", " dropped: not a JSON object (", ")"},
        {"\"a string\"", " dropped: not a JSON object (", ")"},
        {"{}", " dropped: it has no \"type\"", ""},
        {R"({"type":""})", " dropped: it has no \"type\"", ""},
        {R"({"type":null,"kind":"glue"})", " dropped: it has no \"type\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh peer for each case is needed because repeated malformed messages from one peer
        // are rate-limited, which would swallow the later warnings.
        peerA = uniquePeer("malformed");
        LogRecorder log({kWsLog});
        fromA(c.text);
        const auto warnings = log.texts(kWsLog, P_WARN);
        ASSERT_EQ(warnings.size(), 1u);
        const std::string start = "WebSocket message from " + peerA + c.warningStart;
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(warnings[0].rfind(start, 0), 0u) << warnings[0];
        if (c.warningEnd.empty()) {
            EXPECT_EQ(warnings[0], start);
        } else {
            // The length must exceed start plus end, so the parser's complaint between them is not
            // empty.
            EXPECT_GT(warnings[0].size(), start.size() + c.warningEnd.size());
            EXPECT_EQ(warnings[0].substr(warnings[0].size() - c.warningEnd.size()), c.warningEnd);
        }
    }
    // Dropped messages produce no reply to anyone.
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(MessageDispatcher, ParserComplaintIsSanitisedAndCut) {
    // The parser may quote the text; control bytes never reach the log and the quote is bounded.
    LogRecorder log({kWsLog});
    // Unterminated JSON holding the control bytes 0x01 and 0x02 and 400 letters, so any quote of
    // it in the parser's complaint would be long and unprintable.
    fromA("{\"type\":\"x\x01\x02" + std::string(400, 'y'));
    const auto warnings = log.texts(kWsLog, P_WARN);
    ASSERT_EQ(warnings.size(), 1u);
    // Every byte of the logged warning must be printable ASCII or above; no control byte survives.
    for (char c : warnings[0]) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    const std::string prefix = "WebSocket message from " + peerA + " dropped: not a JSON object (";
    // The bound allows the prefix, at most 160 characters of complaint, and 3 plus 1 more
    // characters, which leaves room for a cut mark and the closing parenthesis.
    EXPECT_LE(warnings[0].size(), prefix.size() + 160 + 3 + 1);
}

TEST_F(MessageDispatcher, RepeatedMalformedMessagesAreRateLimited) {
    LogRecorder log({kWsLog});
    // Five identical malformed messages from the same peer log only one warning.
    for (int i = 0; i < 5; ++i) fromA("nope");
    EXPECT_EQ(log.texts(kWsLog, P_WARN).size(), 1u);
}

TEST_F(MessageDispatcher, UnknownTypesAreNeverMatchedLoosely) {
    // The list holds near misses of real types: a bare prefix, an extra suffix and case variants.
    // Each must be rejected as unknown, not matched.
    const std::string types[] = {"status", "vantorel.params", "vantorel.params.set.x", "VANTOREL.PARAMS.SET",
                                 "vantorel.Params.set", "Ping", "vantorel.nothing.here"};
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        LogRecorder log({kWsLog});
        fromA(R"({"type":")" + type + R"(","kind":"glue","key":"ratio","value":5})");
        const auto warnings = log.texts(kWsLog, P_WARN);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "WebSocket message \"" + type + "\" from " + peerA +
                                   " dropped: this service does not know it -- usually a page from another "
                                   "version of Vantorel, which reloading fixes");
    }
    EXPECT_EQ(engine.config.glue.ratio, EngineConfig{}.glue.ratio);
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(MessageDispatcher, PingIsAnsweredWithTheTimeOnlyToTheSender) {
    // Two wall-clock readings in milliseconds bracket the reply, and the pong's ts must fall
    // between them.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    fromA(R"({"type":"ping","ts":5,"extra":[1]})");
    const std::string pong = nextA();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto reply = parse(pong);
    // The reply holds only "type" and "ts". The ping's own ts and extra fields are not echoed.
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_EQ(reply->getValue<std::string>("type"), "pong");
    const Poco::Int64 ts = reply->getValue<Poco::Int64>("ts");
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // The serialised reply has sorted keys, so "ts" comes before "type".
    EXPECT_EQ(pong.rfind("{\"ts\":", 0), 0u) << "keys are sorted";
    expectNothingMoreForB();
}

TEST_F(MessageDispatcher, WithoutAnEngineOnlyPingAndLayoutsWork) {
    // A handler with a null engine, sharing the fixture's registry so the same browsers receive
    // its replies.
    WsHandler engineless(&registry, nullptr, "", storage.get(), settings.get());
    LogRecorder log({kWsLog});

    fromA(engineless, R"({"type":"ping"})");
    EXPECT_EQ(typeOf(nextA()), "pong");
    fromA(engineless, R"({"type":"vantorel.layout.request"})");
    // No layout has been saved for this peer, so "json" is null.
    EXPECT_EQ(nextA(), R"({"json":null,"type":"vantorel.layout"})");
    EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty());

    fromA(engineless, R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":5})");
    auto warnings = log.texts(kWsLog, P_WARN);
    ASSERT_EQ(warnings.size(), 1u);
    // Messages that need the engine are dropped with a warning pointing at the earlier constructor
    // failure.
    EXPECT_EQ(warnings[0], "WebSocket message \"vantorel.params.set\" from " + peerA +
                               " dropped: the DSP engine did not start (\"vantorel engine ctor failed\" earlier "
                               "in this log says why)");
    // A type without the prefix is unknown whether or not there is an engine.
    fromA(engineless, R"({"type":"status"})");
    warnings = log.texts(kWsLog, P_WARN);
    ASSERT_EQ(warnings.size(), 2u);
    // The unknown-type warning is checked only up to its fixed start; its full wording is covered
    // by UnknownTypesAreNeverMatchedLoosely.
    EXPECT_EQ(warnings[1].rfind("WebSocket message \"status\" from " + peerA + " dropped: this service does not", 0),
              0u);
    expectNothingMoreForA();
    expectNothingMoreForB();
}

// --- Layouts -----------------------------------------------------------------------------------------------

TEST_F(MessageDispatcher, LayoutsAreStoredPerPeerUnchanged) {
    fromA(R"({"type":"vantorel.layout.request"})");
    EXPECT_EQ(nextA(), R"({"json":null,"type":"vantorel.layout"})");

    // Stored as sent, not parsed: even text that is not JSON comes back as it was.
    const std::string layout = R"({"panels":["eq","glue"],"w":1.5} trailing)";
    // The message is built with Poco so the layout is escaped as a JSON string value. The layout
    // itself is deliberately not valid JSON.
    Poco::JSON::Object save;
    save.set("type", "vantorel.layout.save");
    save.set("json", layout);
    std::ostringstream text;
    save.stringify(text);
    fromA(text.str());
    // An empty layout is ignored, so the request below still returns the first layout.
    fromA(R"({"type":"vantorel.layout.save","json":""})");  // empty: ignored, the old layout stays
    fromA(R"({"type":"vantorel.layout.request"})");
    const auto reply = parse(nextA());
    EXPECT_EQ(reply->getValue<std::string>("type"), "vantorel.layout");
    EXPECT_EQ(reply->getValue<std::string>("json"), layout);

    // Another peer has its own (no) layout.
    fromB(R"({"type":"vantorel.layout.request"})");
    // Layouts are keyed by peer, so b sees null even after a saved one.
    EXPECT_EQ(nextB(), R"({"json":null,"type":"vantorel.layout"})");
}

TEST_F(MessageDispatcher, LayoutsWithoutStorageSendNothing) {
    // A null storage makes both save and request silent; nothing is sent back.
    WsHandler storageless(&registry, &engine, "", nullptr, settings.get());
    fromA(storageless, R"({"type":"vantorel.layout.save","json":"{}"})");
    fromA(storageless, R"({"type":"vantorel.layout.request"})");
    expectNothingMoreForA();
}

// --- Stage parameters ----------------------------------------------------------------------------------

TEST_F(MessageDispatcher, ParamChangeReachesTheEngineAndOnlyTheOtherClients) {
    fromA(R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":4.5})");
    EXPECT_EQ(engine.config.glue.ratio, 4.5);
    // Only b is notified of a's own change. Keys come out in alphabetical order.
    EXPECT_EQ(nextB(), R"({"key":"ratio","kind":"glue","type":"vantorel.param.changed","value":4.5})");
    // The first change after a load tells everybody the bank is modified: preset list, then bank state.
    for (Poco::Net::WebSocket* browser : {browserA.get(), browserB.get()}) {
        const auto list = parse(next(*browser));
        EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.preset.list");
        EXPECT_TRUE(list->getValue<bool>("modified"));
        const auto state = parse(next(*browser));
        EXPECT_EQ(state->getValue<std::string>("type"), "vantorel.bank.state");
        EXPECT_TRUE(state->getObject("banks")->getObject("music")->getValue<bool>("modified"));
    }
    EXPECT_TRUE(settings->bankMeta("music").modified);
    expectNothingMoreForA();

    // The second change only notifies.
    fromA(R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":"6"})");
    EXPECT_EQ(engine.config.glue.ratio, 6.0);
    EXPECT_EQ(typeOf(nextB()), "vantorel.param.changed");
    expectNothingMoreForA();
    expectNothingMoreForB();

    // After a load the next change announces the modification again.
    markBankLoaded();
    // Here b is the sender, so a gets the notification and both browsers get the announcement.
    fromB(R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":3})");
    EXPECT_EQ(typeOf(nextA()), "vantorel.param.changed");
    EXPECT_EQ(typeOf(nextA()), "vantorel.preset.list");
    EXPECT_EQ(typeOf(nextA()), "vantorel.bank.state");
    EXPECT_EQ(typeOf(nextB()), "vantorel.preset.list");
    EXPECT_EQ(typeOf(nextB()), "vantorel.bank.state");
}

TEST_F(MessageDispatcher, ParamChangeIsSavedIntoTheActiveBank) {
    // Gives settings a way to read the engine's current parameters when it writes the bank.
    settings->setSnapshotProvider([this] { return engine.paramsSnapshotWithChain(); });
    fromA(R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":7})");
    // The snapshot is taken a moment later by the writer; flushing takes it now.
    settings->flush();
    // The active bank, music, now stores the new ratio.
    const auto bank = parse(settings->bank("music"));
    EXPECT_EQ(bank->getObject("glue")->getValue<double>("ratio"), 7.0);
}

TEST_F(MessageDispatcher, UnknownKeyStillNotifiesAndChangesNothing) {
    const EngineConfig before = engine.config;
    // The engine ignores an unknown key, yet the others are still notified with the key and value
    // as sent.
    fromA(R"({"type":"vantorel.params.set","kind":"glue","key":"no_such_key","value":3})");
    EXPECT_TRUE(engine.config == before);
    const auto changed = parse(nextB());
    EXPECT_EQ(changed->getValue<std::string>("key"), "no_such_key");
    EXPECT_EQ(changed->getValue<double>("value"), 3.0);
}

TEST_F(MessageDispatcher, UnknownKindOnlyWarns) {
    // None of these kinds is handled by params.set: eq, dyneq and msc have their own band or side
    // setters, and the rest differ in case, are empty or do not exist.
    const std::string kinds[] = {"eq", "dyneq", "msc", "GLUE", "", "vst1"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        LogRecorder log({kWsLog});
        fromA(R"({"type":"vantorel.params.set","kind":")" + kind + R"(","key":"gain_db","value":3})");
        const auto warnings = log.texts(kWsLog, P_WARN);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "vantorel.params.set: unknown kind '" + kind + "'");
    }
    // Client text is cut and cleaned before it reaches the log.
    LogRecorder log({kWsLog});
    // The kind is a newline followed by 100 letters, and the message carries no key or value.
    fromA(R"({"type":"vantorel.params.set","kind":"\n)" + std::string(100, 'k') + R"("})");
    const auto warnings = log.texts(kWsLog, P_WARN);
    ASSERT_EQ(warnings.size(), 1u);
    // The newline becomes '?' and the kind is cut to 64 characters (? plus 63 letters) followed by
    // "...".
    EXPECT_EQ(warnings[0], "vantorel.params.set: unknown kind '?" + std::string(63, 'k') + "...'");

    // An unknown kind neither marks the bank modified nor notifies anyone.
    EXPECT_FALSE(settings->bankMeta("music").modified);
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(MessageDispatcher, SplitPushBroadcastsASnapshotToEveryone) {
    LogRecorder log({kWsLog});
    // Split 0 above split 1 pushes split 1 (and further ones as needed) up.
    fromA(R"({"type":"vantorel.params.set","kind":"mbagc","key":"split0","value":300})");
    EXPECT_GT(engine.config.mbagc.splits[1], 300.0);
    EXPECT_EQ(typeOf(nextB()), "vantorel.param.changed");
    // After the pushed splits, the full parameter snapshot goes to every client, sender included,
    // with the same text; one info line records it.
    const std::string snapshotA = nextA();
    EXPECT_EQ(typeOf(snapshotA), "vantorel.params");
    EXPECT_EQ(nextB(), snapshotA);
    const auto splits = parse(snapshotA)->getObject("mbagc")->getArray("splits");
    EXPECT_EQ(splits->getElement<double>(0), 300.0);
    EXPECT_GT(splits->getElement<double>(1), 300.0);
    const auto info = log.texts(kWsLog, P_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "vantorel.params.set: mbagc.split0 pushed neighbouring splits -- broadcasting snapshot");

    // A split that moves nothing else sends no snapshot.
    for (Poco::Net::WebSocket* browser : {browserA.get(), browserB.get()}) {
        EXPECT_EQ(typeOf(next(*browser)), "vantorel.preset.list");
        EXPECT_EQ(typeOf(next(*browser)), "vantorel.bank.state");
    }
    markBankLoaded();
    // After markBankLoaded, a split that disturbs no neighbour gives b only the notification; the
    // announcement follows, and no snapshot is sent.
    fromA(R"({"type":"vantorel.params.set","kind":"mbc","key":"split3","value":4100})");
    EXPECT_EQ(typeOf(nextB()), "vantorel.param.changed");
    EXPECT_EQ(typeOf(nextA()), "vantorel.preset.list");
    EXPECT_EQ(typeOf(nextA()), "vantorel.bank.state");
    expectNothingMoreForA();
}

TEST_F(MessageDispatcher, StageSwitch) {
    fromA(R"({"type":"vantorel.enabled.set","kind":"glue","on":true})");
    EXPECT_TRUE(engine.config.glue.enabled);
    // Stage switches are notified under the key "enabled" with a boolean value.
    EXPECT_EQ(nextB(), R"({"key":"enabled","kind":"glue","type":"vantorel.param.changed","value":true})");
    EXPECT_EQ(typeOf(nextB()), "vantorel.preset.list");
    EXPECT_EQ(typeOf(nextB()), "vantorel.bank.state");
    fromA(R"({"type":"vantorel.enabled.set","kind":"glue","on":false})");
    EXPECT_FALSE(engine.config.glue.enabled);
    EXPECT_EQ(nextB(), R"({"key":"enabled","kind":"glue","type":"vantorel.param.changed","value":false})");
    // "on" defaults to true; an unknown kind is notified all the same.
    fromA(R"({"type":"vantorel.enabled.set","kind":"nosuchstage"})");
    EXPECT_EQ(nextB(), R"({"key":"enabled","kind":"nosuchstage","type":"vantorel.param.changed","value":true})");
}

TEST_F(MessageDispatcher, BandAndSideSetters) {
    struct Case {
        std::string message;
        std::string notification;  // what client b receives
        // The predicate checks the engine config after the message. Out-of-range cases use one
        // that always passes because nothing should change.
        bool (*applied)(const EngineConfig&);
    };
    const Case cases[] = {
        {R"({"type":"vantorel.eq.band.set","band":1,"key":"gain_db","value":6})",
         R"({"band":1,"key":"gain_db","kind":"eq","type":"vantorel.param.changed","value":6})",
         [](const EngineConfig& c) { return c.eq.bands[1].gain_db == 6.0; }},
        {R"({"type":"vantorel.mbagc.band.set","band":8,"key":"target_dbfs","value":-30})",
         R"({"band":8,"key":"target_dbfs","kind":"mbagc","type":"vantorel.param.changed","value":-30})",
         [](const EngineConfig& c) { return c.mbagc.bands[8].target_dbfs == -30.0; }},
        {R"({"type":"vantorel.dyneq.band.set","band":3,"key":"threshold_db","value":-40})",
         R"({"band":3,"key":"threshold_db","kind":"dyneq","type":"vantorel.param.changed","value":-40})",
         [](const EngineConfig& c) { return c.dyneq.bands[3].threshold_db == -40.0; }},
        {R"({"type":"vantorel.autoeq.band.set","band":0,"key":"target_rel_db","value":-12})",
         R"({"band":0,"key":"target_rel_db","kind":"autoeq","type":"vantorel.param.changed","value":-12})",
         [](const EngineConfig& c) { return c.autoeq.bands[0].target_rel_db == -12.0; }},
        {R"({"type":"vantorel.dehiss.band.set","band":2,"key":"freq","value":2500})",
         R"({"band":2,"key":"freq","kind":"dehiss","type":"vantorel.param.changed","value":2500})",
         [](const EngineConfig& c) { return c.dehiss.bands[2].freq == 2500.0; }},
        {R"({"type":"vantorel.mbc.band.set","band":4,"key":"threshold_db","value":-33})",
         R"({"band":4,"key":"threshold_db","kind":"mbc","type":"vantorel.param.changed","value":-33})",
         [](const EngineConfig& c) { return c.mbc.bands[4].threshold_db == -33.0; }},
        // The side compressor: "side" and no "band".
        {R"({"type":"vantorel.msc.side.set","side":1,"key":"threshold_db","value":-25})",
         R"({"key":"threshold_db","kind":"msc","side":1,"type":"vantorel.param.changed","value":-25})",
         [](const EngineConfig& c) { return c.msc.side.threshold_db == -25.0; }},
        {R"({"type":"vantorel.eq.band.enabled.set","band":2,"on":false})",
         R"({"band":2,"key":"enabled","kind":"eq","type":"vantorel.param.changed","value":false})",
         [](const EngineConfig& c) { return !c.eq.bands[2].enabled; }},
        // Out of range: the engine ignores it, the others are told anyway; -1 leaves the index out.
        {R"({"type":"vantorel.eq.band.set","band":7,"key":"gain_db","value":6})",
         R"({"band":7,"key":"gain_db","kind":"eq","type":"vantorel.param.changed","value":6})",
         [](const EngineConfig&) { return true; }},
        {R"({"type":"vantorel.mbc.band.set","key":"threshold_db","value":-33})",
         R"({"key":"threshold_db","kind":"mbc","type":"vantorel.param.changed","value":-33})",
         [](const EngineConfig&) { return true; }},
        {R"({"type":"vantorel.msc.side.set","side":2,"key":"threshold_db","value":-25})",
         R"({"key":"threshold_db","kind":"msc","side":2,"type":"vantorel.param.changed","value":-25})",
         [](const EngineConfig&) { return true; }},
    };
    // Every case resets the bank to loaded, so each message triggers the full announcement, not
    // just the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        markBankLoaded();
        fromA(c.message);
        EXPECT_EQ(nextB(), c.notification);
        EXPECT_TRUE(c.applied(engine.config));
        // Every band message runs the epilogue.
        EXPECT_EQ(typeOf(nextB()), "vantorel.preset.list");
        EXPECT_EQ(typeOf(nextB()), "vantorel.bank.state");
        EXPECT_EQ(typeOf(nextA()), "vantorel.preset.list");
        EXPECT_EQ(typeOf(nextA()), "vantorel.bank.state");
    }
    // The out-of-range messages changed nothing.
    const EngineConfig afterValid = engine.config;
    // These are sent without markBankLoaded, so the bank is already modified and a gets nothing
    // back. The check is that the out-of-range indices 9 and -1 left the config unchanged.
    fromA(R"({"type":"vantorel.mbc.band.set","band":9,"key":"threshold_db","value":-1})");
    fromA(R"({"type":"vantorel.dyneq.band.set","band":-1,"key":"threshold_db","value":-1})");
    EXPECT_TRUE(engine.config == afterValid);
    expectNothingMoreForA();
}

TEST_F(MessageDispatcher, LearnBroadcastsASnapshotAndRunsTheEpilogue) {
    // Learning changes many values at once, so the full snapshot goes to both clients, followed by
    // the announcement.
    fromA(R"({"type":"vantorel.autoeq.learn"})");
    const std::string snapshot = nextA();
    EXPECT_EQ(typeOf(snapshot), "vantorel.params");
    EXPECT_EQ(nextB(), snapshot);
    EXPECT_EQ(typeOf(nextA()), "vantorel.preset.list");
    EXPECT_EQ(typeOf(nextA()), "vantorel.bank.state");
    EXPECT_TRUE(settings->bankMeta("music").modified);
}

TEST_F(MessageDispatcher, SnapshotRequestAnswersOnlyTheSender) {
    // Set directly on the engine, which bypasses the dispatcher, so nothing is notified.
    engine.setGlueParam("ratio", 9.0);
    fromA(R"({"type":"vantorel.params.snapshot.request"})");
    const std::string snapshot = nextA();
    EXPECT_EQ(snapshot, engine.paramsSnapshot());
    EXPECT_EQ(parse(snapshot)->getObject("glue")->getValue<double>("ratio"), 9.0);
    expectNothingMoreForB();
    // Asking for the snapshot does not mark the bank modified.
    EXPECT_FALSE(settings->bankMeta("music").modified);
}

TEST_F(MessageDispatcher, WithoutSettingsChangesAreMadeAndNotifiedOnly) {
    // A handler with null settings still applies and notifies the change, but sends no preset list
    // or bank state.
    WsHandler settingsless(&registry, &engine, "", storage.get(), nullptr);
    fromA(settingsless, R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":5})");
    EXPECT_EQ(engine.config.glue.ratio, 5.0);
    EXPECT_EQ(typeOf(nextB()), "vantorel.param.changed");
    expectNothingMoreForA();
    expectNothingMoreForB();
}

// --- Solo --------------------------------------------------------------------------------------------------

TEST_F(MessageDispatcher, SoloSetRecordsTheOwnerAndBroadcasts) {
    // The raw socket pointer is the key that the registry records as a solo owner.
    const WsSocketKey a = clientA->socket().get();
    struct Step {
        std::string message;
        int mbcSolo;           // the engine's solo band of "mbc" afterwards
        WsSocketKey owner;     // of "mbc" afterwards
    };
    // Steps run in order, each building on the one before. A band of -1, a missing band, or a
    // value that truncates to a negative number clears both the solo and its owner. Too large a
    // value clears the engine's solo while a stays owner, and a numeric string is accepted.
    const Step steps[] = {
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":2})", 2, a},
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":-1})", -1, nullptr},
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":3.9})", 3, a},  // truncated toward zero
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":-0.5})", 0, a}, // -0.5 truncates to band 0
        // Out of range: the engine clears the solo, the sender still owns the kind.
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":20})", -1, a},
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":1e300})", -1, a},
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":-1e300})", -1, nullptr},
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":"1"})", 1, a},
        {R"({"type":"vantorel.solo.set","kind":"mbc"})", -1, nullptr},  // band defaults to -1
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.message);
        fromA(step.message);
        // The solo state goes to both clients, the sender included, and matches the engine's
        // soloJson exactly.
        const std::string solo = nextA();
        EXPECT_EQ(solo, engine.soloJson());
        EXPECT_EQ(parse(solo)->getValue<int>("mbc"), step.mbcSolo);
        EXPECT_EQ(nextB(), solo);
        EXPECT_EQ(registry.soloOwner("mbc"), step.owner);
    }
    EXPECT_FALSE(settings->bankMeta("music").modified) << "a solo is not a parameter change";
}

TEST_F(MessageDispatcher, SoloSetWithAnUnknownKindOnlyWarns) {
    LogRecorder log({kWsLog});
    fromA(R"({"type":"vantorel.solo.set","kind":"eq","band":1})");
    fromA(R"({"type":"vantorel.solo.set","kind":"e\tq","band":1})");
    const auto warnings = log.texts(kWsLog, P_WARN);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "vantorel.solo.set: unknown kind 'eq'");
    EXPECT_EQ(warnings[1], "vantorel.solo.set: unknown kind 'e?q'");
    // A rejected solo records no owner.
    EXPECT_EQ(registry.soloOwner("eq"), nullptr);
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(MessageDispatcher, SoloRequestAnswersOnlyTheSender) {
    // Set directly on the engine, so only the request below sends anything.
    engine.setSolo("dehiss", 4);
    fromB(R"({"type":"vantorel.solo.request"})");
    // Unlike the other replies, these keys are not sorted: "type" comes first, then the four solo
    // kinds.
    EXPECT_EQ(nextB(), R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":4})");
    expectNothingMoreForA();
}

// --- Meters ------------------------------------------------------------------------------------------------

TEST_F(MessageDispatcher, MetersResetReachesTheEngineWithoutReply) {
    // Records the engine's logger too, since the reset is answered there and not over the socket.
    LogRecorder log({kWsLog, "vantorel.engine"});
    fromA(R"({"type":"vantorel.meters.reset"})");
    // The engine is stopped here: it says so rather than renewing meters that do not run.
    EXPECT_EQ(log.texts("vantorel.engine", P_INFO),
              std::vector<std::string>{"loudness reset requested while stopped -- nothing to do"});
    EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty());
    expectNothingMoreForA();
    expectNothingMoreForB();
}

} // namespace

} // namespace message_dispatcher_test
} // namespace
