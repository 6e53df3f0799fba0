#pragma once

// Header-only: the message dispatcher against real sockets: two browser-side clients on a loopback server
// whose sessions register with a real registry, a real engine (no audio), Settings and Storage in a
// temporary folder. Messages are dispatched as if client "a" (or "b") had sent them; what each browser
// receives is read from its own socket. A reply to a later sentinel message proves that nothing came
// before it.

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
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace vantorel::test {

inline const std::string kWsLog = "vantorel.ws";
inline constexpr auto P_WARN = Poco::Message::PRIO_WARNING;
inline constexpr auto P_INFO = Poco::Message::PRIO_INFORMATION;

inline Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

inline std::string typeOf(const std::string& text) { return parse(text)->optValue<std::string>("type", ""); }

// Every test gets peer labels of its own: the rate-limited warnings are keyed by peer and process-wide.
inline std::string uniquePeer(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

class DispatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        peerA = uniquePeer("a");
        peerB = uniquePeer("b");
        server = std::make_unique<WsTestServer>(registry);
        browserA = connectWs(server->port(), "/ws?peer=" + peerA);
        browserB = connectWs(server->port(), "/ws?peer=" + peerB);
        clientA = server->client(peerA);
        clientB = server->client(peerB);
        ASSERT_TRUE(clientA && clientB);
        ASSERT_TRUE(waitForClients(registry, 2));
        settings = std::make_unique<Settings>(folder.file("settings.json"));
        storage = std::make_unique<Storage>(folder.file("vantorel.db"));
        handler = std::make_unique<WsHandler>(&registry, &engine, "", storage.get(), settings.get());
    }

    void TearDown() override {
        handler.reset();
        browserA->shutdown();
        browserB->shutdown();
        server.reset();
    }

    void fromA(const std::string& text) { dispatchMessage(*handler, text, clientA->socket(), peerA); }
    void fromB(const std::string& text) { dispatchMessage(*handler, text, clientB->socket(), peerB); }
    void fromA(WsHandler& other, const std::string& text) { dispatchMessage(other, text, clientA->socket(), peerA); }

    static std::string next(Poco::Net::WebSocket& browser) { return receiveWsFrame(browser).payload; }
    std::string nextA() { return next(*browserA); }
    std::string nextB() { return next(*browserB); }

    // Nothing further is queued for the browser: a ping dispatched now is the next thing it reads.
    void expectNothingMoreFor(const std::shared_ptr<WsClient>& client, Poco::Net::WebSocket& browser,
                              const std::string& peer) {
        dispatchMessage(*handler, R"({"type":"ping"})", client->socket(), peer);
        EXPECT_EQ(typeOf(next(browser)), "pong");
    }
    void expectNothingMoreForA() { expectNothingMoreFor(clientA, *browserA, peerA); }
    void expectNothingMoreForB() { expectNothingMoreFor(clientB, *browserB, peerB); }

    // The bank counts as freshly loaded again, as after a preset or bank switch.
    void markBankLoaded() {
        BankMeta meta = settings->bankMeta("music");
        meta.modified = false;
        ASSERT_TRUE(settings->setBankMeta("music", meta));
    }

    TemporaryFolder folder;
    WsClientRegistry registry;
    VantorelEngine engine{EngineConfig{}};
    std::unique_ptr<WsTestServer> server;
    std::unique_ptr<Poco::Net::WebSocket> browserA;
    std::unique_ptr<Poco::Net::WebSocket> browserB;
    std::shared_ptr<WsClient> clientA;
    std::shared_ptr<WsClient> clientB;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<WsHandler> handler;
    std::string peerA;
    std::string peerB;
};

} // namespace vantorel::test
