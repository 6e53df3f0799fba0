// Two clients change parameters at the same time, as their session threads do: every change reaches the
// engine, each notification reaches the other clients only, and the bank's modification is announced
// exactly once, by whichever change marked it first.
#include "web/messages/MessageDispatcher.h"

#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"

#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace message_dispatcher_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Counts every message type one browser receives until it sees the text "end".
std::map<std::string, int> countTypes(Poco::Net::WebSocket& browser) {
    // Reads frames until the "end" text and counts each JSON message by its "type". For a
    // param.changed message it adds the "kind" to the key, so glue and eq notifications are
    // counted apart, for example "vantorel.param.changed:glue". A message without a "type" is
    // counted under the empty string.
    std::map<std::string, int> counts;
    for (;;) {
        const std::string text = receiveWsFrame(browser).payload;
        if (text == "end") return counts;
        Poco::JSON::Parser parser;
        const auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        std::string type = object->optValue<std::string>("type", "");
        if (type == "vantorel.param.changed") type += ":" + object->optValue<std::string>("kind", "");
        ++counts[type];
    }
}

// Two sender threads each make 150 changes through one handler while three reader threads count
// what their browsers receive. Every notification and announcement should reach the right clients
// exactly once.
TEST(MessageDispatcherConcurrency, SimultaneousChangesAnnounceTheModifiedBankOnce) {
    // The final values are predictable from this count: the last index is 149, so glue ratio ends
    // at 1 + 149 % 10 = 10 and the eq gain ends at 149 % 12 = 5.
    constexpr int kChanges = 150;
    TemporaryFolder folder;
    WsClientRegistry registry;
    VantorelEngine engine{EngineConfig{}};
    WsTestServer server(registry);
    auto browserA = connectWs(server.port(), "/ws?peer=a");
    auto browserB = connectWs(server.port(), "/ws?peer=b");
    auto browserWatcher = connectWs(server.port(), "/ws?peer=watcher");
    const auto clientA = server.client("a");
    const auto clientB = server.client("b");
    // The client handles are dereferenced by the sender threads, so they must exist before
    // anything is dispatched.
    ASSERT_TRUE(clientA && clientB && server.client("watcher"));
    // All three clients must be registered before dispatching starts, or broadcasts could miss a
    // browser.
    ASSERT_TRUE(waitForClients(registry, 3));
    Settings settings(folder.file("settings.json"));
    Storage storage(folder.file("vantorel.db"));
    WsHandler handler(&registry, &engine, "", &storage, &settings);

    // Each reader thread writes only its own map, and the maps are read only after the joins, so
    // they need no lock.
    std::map<std::string, int> seenByA, seenByB, seenByWatcher;
    std::thread readA([&] { seenByA = countTypes(*browserA); });
    std::thread readB([&] { seenByB = countTypes(*browserB); });
    std::thread readWatcher([&] { seenByWatcher = countTypes(*browserWatcher); });

    // Every change from this thread carries client a's socket and peer label, which makes a the
    // origin that its own glue notifications skip.
    std::thread senderA([&] {
        for (int i = 0; i < kChanges; ++i) {
            dispatchMessage(handler,
                            R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":)" +
                                std::to_string(1 + i % 10) + "}",
                            clientA->socket(), "a");
        }
    });
    // Client b sends band 1 eq gains concurrently, so the two senders touch different fields of
    // the engine config.
    std::thread senderB([&] {
        for (int i = 0; i < kChanges; ++i) {
            dispatchMessage(handler,
                            R"({"type":"vantorel.eq.band.set","band":1,"key":"gain_db","value":)" +
                                std::to_string(i % 12) + "}",
                            clientB->socket(), "b");
        }
    });
    // The sentinel is broadcast only after both senders finish. The counts below therefore assume
    // every notification was written before dispatchMessage returned.
    senderA.join();
    senderB.join();
    registry.broadcastAll("end");
    readA.join();
    readB.join();
    readWatcher.join();

    // Each field has only one writer, so its final value is the last one that writer sent.
    EXPECT_EQ(engine.config.glue.ratio, 1 + (kChanges - 1) % 10);
    EXPECT_EQ(engine.config.eq.bands[1].gain_db, (kChanges - 1) % 12);

    // Client a sent only glue changes, so it sees none of them and all of b's eq changes. Client b
    // sees the reverse, and the watcher, which sent nothing, sees both.
    EXPECT_EQ(seenByA["vantorel.param.changed:glue"], 0);
    EXPECT_EQ(seenByA["vantorel.param.changed:eq"], kChanges);
    EXPECT_EQ(seenByB["vantorel.param.changed:glue"], kChanges);
    EXPECT_EQ(seenByB["vantorel.param.changed:eq"], 0);
    EXPECT_EQ(seenByWatcher["vantorel.param.changed:glue"], kChanges);
    EXPECT_EQ(seenByWatcher["vantorel.param.changed:eq"], kChanges);
    // Although 300 changes raced, each client gets exactly one preset list and one bank state.
    // count() guards at(), so an absent type is checked as 0 rather than throwing.
    for (const auto* seen : {&seenByA, &seenByB, &seenByWatcher}) {
        EXPECT_EQ(seen->count("vantorel.preset.list") ? seen->at("vantorel.preset.list") : 0, 1);
        EXPECT_EQ(seen->count("vantorel.bank.state") ? seen->at("vantorel.bank.state") : 0, 1);
    }
    // The modified flag reached the settings object itself, not only the broadcasts.
    EXPECT_TRUE(settings.bankMeta("music").modified);

    browserA->shutdown();
    browserB->shutdown();
    browserWatcher->shutdown();
}

} // namespace

} // namespace message_dispatcher_concurrency_test
} // namespace
