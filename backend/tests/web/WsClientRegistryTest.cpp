/*
 * Exercises WsClientRegistry over real WebSocket connections through WsTestServer. It covers
 * routing by broadcast (all but one key), sendTo (one key) and broadcastAll, and hasClients
 * following sessions as they come and go. A client whose link stops draining during broadcasts is
 * marked dead and logged once, while the others keep receiving. Meter ticks to a busy or full
 * client are skipped and counted instead of waiting or disconnecting. Solo ownership is kept per
 * kind and keyed by socket, and closeAll sends a normal closure. Each client names itself with the
 * peer query parameter, so server.client(name) finds its server-side object.
 */
#include "web/WsClientRegistry.h"

#include "support/LogTap.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <Poco/Net/NetException.h>

#include <atomic>
#include <set>
#include <thread>

namespace {
namespace ws_client_registry_test {
using namespace vantorel;
using vantorel::test::connectWs;
using vantorel::test::receiveWsFrame;
using vantorel::test::ScopedLogTap;
using vantorel::test::waitForClients;
using vantorel::test::WsTestServer;

namespace {

std::string readText(Poco::Net::WebSocket& socket) {
    auto frame = receiveWsFrame(socket);
    // Every message sent in these tests must arrive as a text frame.
    EXPECT_EQ(frame.opcode(), Poco::Net::WebSocket::FRAME_OP_TEXT);
    return frame.payload;
}

// True when nothing arrives on the socket for a short while: used only to show that a message that
// must not come did not come before a later one that must.
bool nothingPending(Poco::Net::WebSocket& socket) {
    // Timespan(0, 100000) is 0 seconds and 100000 microseconds, so this waits 0.1 s.
    return !socket.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ);
}

} // namespace

TEST(WsClientRegistry, BroadcastSendToAndBroadcastAllReachTheRightClients) {
    WsClientRegistry registry;
    WsTestServer server(registry);
    auto a = connectWs(server.port(), "/ws?peer=a");
    auto b = connectWs(server.port(), "/ws?peer=b");
    auto c = connectWs(server.port(), "/ws?peer=c");
    ASSERT_TRUE(waitForClients(registry, 3));
    EXPECT_TRUE(registry.hasClients());
    auto serverA = server.client("a");
    ASSERT_TRUE(serverA);

    // Passing a's key leaves a out.
    registry.broadcast(serverA->key(), "not for a");
    EXPECT_EQ(readText(*b), "not for a");
    EXPECT_EQ(readText(*c), "not for a");

    registry.sendTo(serverA->key(), "only a");
    // a's first frame must be "only a", which shows that the broadcast above skipped it.
    EXPECT_EQ(readText(*a), "only a"); // the excepted broadcast never reached a

    // A null key leaves nobody out, so this reaches all three clients, the same as broadcastAll.
    registry.broadcast(nullptr, "everybody");
    registry.broadcastAll("everybody again");
    for (auto* socket : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(readText(*socket), "everybody");
        EXPECT_EQ(readText(*socket), "everybody again");
    }

    // A socket that is not registered is ignored; so is none.
    auto stranger = reinterpret_cast<WsSocketKey>(0x1000);
    registry.sendTo(stranger, "nobody");
    registry.sendTo(nullptr, "nobody");
    EXPECT_TRUE(nothingPending(*a));
    EXPECT_TRUE(nothingPending(*b));
}

TEST(WsClientRegistry, ClientTestTurnsFalseWhenTheLastSessionRemovedItsClient) {
    WsClientRegistry registry;
    // This is checked before any server or session exists.
    EXPECT_FALSE(registry.hasClients());
    WsTestServer server(registry);
    {
        auto a = connectWs(server.port(), "/ws?peer=a");
        ASSERT_TRUE(waitForClients(registry, 1));
        EXPECT_TRUE(registry.hasClients());
        a->shutdown();
    }
    ASSERT_TRUE(waitForClients(registry, 0));
    EXPECT_FALSE(registry.hasClients());
}

TEST(WsClientRegistry, StuckClientIsDisconnectedWhileTheOthersKeepReceiving) {
    ScopedLogTap log({"vantorel.ws"});
    WsClientRegistry registry;
    // Small buffers on the stuck side make its link fill after a few messages.
    WsTestServer server(registry, 64 * 1024);
    auto a = connectWs(server.port(), "/ws?peer=reader-a");
    auto b = connectWs(server.port(), "/ws?peer=reader-b");
    auto stuck = connectWs(server.port(), "/ws?peer=stuck", 16 * 1024);
    ASSERT_TRUE(waitForClients(registry, 3));
    auto stuckClient = server.client("stuck");
    ASSERT_TRUE(stuckClient);

    const std::string message(256 * 1024, 'x');
    constexpr int kMessages = 200;
    std::atomic<int> receivedA{0}, receivedB{0};
    auto reader = [&](Poco::Net::WebSocket* socket, std::atomic<int>* received) {
        for (int i = 0; i < kMessages; ++i) {
            auto frame = receiveWsFrame(*socket);
            // Any other payload ends the reader early, so its count falls short of kMessages.
            if (frame.payload != message) return;
            received->fetch_add(1);
        }
    };
    std::thread readerA(reader, a.get(), &receivedA);
    std::thread readerB(reader, b.get(), &receivedB);

    int sentWhileStuckAlive = 0;
    for (int i = 0; i < kMessages; ++i) {
        registry.broadcastAll(message);
        // These are the broadcasts made while the stuck client was still alive; fewer than all 200
        // means it was cut off partway.
        if (!stuckClient->isDead()) ++sentWhileStuckAlive;
    }
    readerA.join();
    readerB.join();

    EXPECT_TRUE(stuckClient->isDead());
    EXPECT_LT(sentWhileStuckAlive, kMessages);
    EXPECT_EQ(receivedA.load(), kMessages);
    EXPECT_EQ(receivedB.load(), kMessages);
    // The warning is logged exactly once, and never for the clients that keep reading.
    EXPECT_EQ(log->count("WS client stuck stopped taking data ("), 1) << log->dump();
    EXPECT_TRUE(log->contains(") -- disconnected, so the other browsers keep their meters", Poco::Message::PRIO_WARNING));
    EXPECT_FALSE(log->contains("WS client reader-"));

    // Its session notices the dead flag and removes it; the others stay.
    ASSERT_TRUE(waitForClients(registry, 2));
    registry.broadcastAll("after");
    EXPECT_EQ(readText(*a), "after");
    EXPECT_EQ(readText(*b), "after");
    // Nothing more is sent to a dead client, and closing it is harmless.
    stuckClient->send("late");
    stuckClient->close();
}

TEST(WsClientRegistry, MeterTickSkipsAClientWhoseSendMutexIsBusy) {
    WsClientRegistry registry;
    WsTestServer server(registry);
    auto a = connectWs(server.port(), "/ws?peer=a");
    auto busy = connectWs(server.port(), "/ws?peer=busy");
    ASSERT_TRUE(waitForClients(registry, 2));
    auto busyClient = server.client("busy");
    ASSERT_TRUE(busyClient);

    // Another thread holds the busy client's send mutex, as a long broadcast would; the meter send
    // must neither wait for it nor send to it.
    std::mutex gate;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        // The send mutex is taken before the handshake, so the main thread sends ticks only while
        // it is held.
        std::lock_guard<std::mutex> sendLock(busyClient->sendMutex());
        std::unique_lock<std::mutex> lock(gate);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(gate);
        cv.wait(lock, [&] { return held; });
    }
    registry.sendMeters("tick 1");
    registry.sendMeters("tick 2");
    // Both ticks were skipped and counted rather than blocking this thread.
    EXPECT_EQ(busyClient->skippedTicks(), 2);
    EXPECT_EQ(readText(*a), "tick 1");
    EXPECT_EQ(readText(*a), "tick 2");
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    cv.notify_all();
    holder.join();

    registry.sendMeters("tick 3");
    // After the release, tick 3 is the busy client's first frame.
    EXPECT_EQ(readText(*busy), "tick 3"); // the skipped ticks were dropped, not queued
    EXPECT_EQ(busyClient->skippedTicks(), 2);
    EXPECT_EQ(server.client("a")->skippedTicks(), 0);
}

TEST(WsClientRegistry, MeterTicksToAFullLinkAreCountedAndNeverWaitOrDisconnect) {
    WsClientRegistry registry;
    // Small buffers on both sides let the client that never reads fill its link quickly.
    WsTestServer server(registry, 16 * 1024);
    auto a = connectWs(server.port(), "/ws?peer=a");
    auto full = connectWs(server.port(), "/ws?peer=full", 4 * 1024);
    ASSERT_TRUE(waitForClients(registry, 2));
    auto fullClient = server.client("full");
    ASSERT_TRUE(fullClient);

    std::atomic<bool> done{false};
    std::atomic<int> ticksAtA{0};
    std::thread reader([&] {
        while (!done.load()) {
            try {
                auto frame = receiveWsFrame(*a);
                if (frame.payload == "end") return;
                ticksAtA.fetch_add(1);
            } catch (...) {
                return;
            }
        }
    });

    const std::string tick(2048, 'm');
    int sent = 0;
    // Ticks are sent until the first one skipped for the full client, with a cap so the loop
    // cannot run forever.
    while (fullClient->skippedTicks() == 0 && sent < 100000) {
        registry.sendMeters(tick);
        ++sent;
    }
    ASSERT_GT(fullClient->skippedTicks(), 0) << "the link never filled";
    const auto skippedBefore = fullClient->skippedTicks();
    for (int i = 0; i < 20; ++i) registry.sendMeters(tick);
    sent += 20;
    // At least 15 of the next 20 ticks must be skipped, which allows for a few that still fit in
    // the buffers.
    EXPECT_GE(fullClient->skippedTicks(), skippedBefore + 15);
    EXPECT_FALSE(fullClient->isDead()); // a full link costs ticks, never the connection

    // The full client's key is left out, so "end" goes only to a.
    registry.broadcast(fullClient->key(), "end");
    reader.join();
    done = true;
    // Every tick either reached the reading client or was counted for it.
    EXPECT_EQ(ticksAtA.load() + server.client("a")->skippedTicks(), sent);
    EXPECT_GT(ticksAtA.load(), 0);
}

TEST(WsClientRegistry, SoloOwnersAreReplacedRemovedAndReleasedPerSocket) {
    WsClientRegistry registry;
    auto first = reinterpret_cast<WsSocketKey>(0x1000);
    auto second = reinterpret_cast<WsSocketKey>(0x2000);

    registry.setSoloOwner("mbc", first);
    // A second owner of the same kind replaces the first.
    registry.setSoloOwner("mbc", second);
    EXPECT_EQ(registry.soloOwner("mbc"), second);
    // A null owner removes the kind.
    registry.setSoloOwner("mbc", nullptr);
    EXPECT_EQ(registry.soloOwner("mbc"), nullptr);
    registry.setSoloOwner("autoeq", nullptr); // removing an absent kind is harmless

    registry.setSoloOwner("mbagc", first);
    registry.setSoloOwner("dehiss", first);
    registry.setSoloOwner("mbc", second);
    // Only the kinds held by first come back, here in name order rather than the order they were
    // set. The mbc kind, held by second, stays.
    EXPECT_EQ(registry.releaseSoloOwnership(first), (std::vector<std::string>{"dehiss", "mbagc"}));
    EXPECT_EQ(registry.soloOwner("mbagc"), nullptr);
    EXPECT_EQ(registry.soloOwner("mbc"), second);
    // A second release finds nothing left to release.
    EXPECT_TRUE(registry.releaseSoloOwnership(first).empty());
}

TEST(WsClientRegistry, CloseAllSendsANormalClosureToEveryClient) {
    WsClientRegistry registry;
    // closeAll with no clients must do nothing.
    registry.closeAll(); // nothing to close
    WsTestServer server(registry);
    auto a = connectWs(server.port(), "/ws?peer=a");
    auto b = connectWs(server.port(), "/ws?peer=b");
    ASSERT_TRUE(waitForClients(registry, 2));

    registry.closeAll();
    for (auto* socket : {a.get(), b.get()}) {
        auto frame = receiveWsFrame(*socket);
        EXPECT_EQ(frame.opcode(), Poco::Net::WebSocket::FRAME_OP_CLOSE);
        ASSERT_GE(frame.payload.size(), 2u);
        // A close frame's first two bytes are the status code, most significant byte first; 1000
        // is normal closure.
        EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]),
                  1000);
    }
    // A client closed this way is not marked dead.
    EXPECT_FALSE(server.client("a")->isDead()); // closing is not a failure
}

} // namespace ws_client_registry_test
} // namespace
