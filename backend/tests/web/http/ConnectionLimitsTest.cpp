// What connections may hold, counted in descriptors and bytes: an address without a login 6 connections,
// one with a live session 12; when every place is taken the machine itself and operators take a waiting
// stranger's (the one that waited longest, at the address that holds most), a stranger's newcomer only
// from an address that holds two more than its own; a proxy's connection moves to its client's place;
// WebSockets are bounded per address and per login session, never for the machine itself; bytes of
// requests under way from other addresses than the machine itself are bounded together.
#include "web/http/ConnectionLimits.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace vantorel;
using Refusal = ConnectionLimits::Refusal;
using WebSocketRefusal = ConnectionLimits::WebSocketRefusal;
using Id = ConnectionLimits::Id;

namespace {

class ConnectionLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { UiAuth::resetForTesting(); }
    void TearDown() override {
        UiAuth::setClockForTesting(nullptr);
        UiAuth::resetForTesting();
    }

    // Admits a connection and remembers whether it was asked to make room.
    Refusal admit(ConnectionLimits& limits, Id id, const std::string& key, bool machineItself = false) {
        return limits.admit(id, key, machineItself, [this, id] { evicted_.insert(id); });
    }

    std::set<Id> evicted_;
};

} // namespace

TEST_F(ConnectionLimitsTest, AStrangersAddressHoldsSixAndAnAddressWithALiveSessionTwelveUntilTheSessionEnds) {
    std::atomic<std::int64_t> clock{3600LL * 1000000000LL};
    UiAuth::setClockForTesting([&clock] { return clock.load(); });
    ConnectionLimits limits({});
    Id id = 1;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::none) << i;
    EXPECT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::addressFull);
    EXPECT_EQ(limits.strangerConnections(), 6);
    // Another address is not held up; the machine itself is never bounded per address.
    EXPECT_EQ(admit(limits, id++, "192.0.2.2"), Refusal::none);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(admit(limits, id++, "127.0.0.1", true), Refusal::none);

    // A request on one of its connections shows a live session: that connection is the operator's now, and
    // the address may hold twelve.
    const std::string token = UiAuth::createSession();
    limits.noteSession(1, "192.0.2.1", token);
    EXPECT_EQ(limits.strangerConnections(), 6); // 5 of its own and the other address's
    for (int i = 0; i < 6; ++i) ASSERT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::none) << i;
    EXPECT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::sessionAddressFull);
    EXPECT_EQ(limits.connectionsOf("192.0.2.1"), 12);

    // Seven days and a second later the session is over: six again.
    for (Id gone = 1; gone < id; ++gone) limits.release(gone);
    clock += UiAuth::kSessionLifetimeSeconds * 1000000000LL + 1000000000LL;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::none) << i;
    EXPECT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::addressFull);
    EXPECT_EQ(limits.openConnections(), 6);
}

TEST_F(ConnectionLimitsTest, WhenEveryPlaceIsTakenAWaitingStrangerGivesWayToTheMachineItselfAndAnOperator) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 6;
    ConnectionLimits limits(bounds);
    // 4 of one address, 2 of another; one of the first has a request under way.
    for (Id id = 1; id <= 4; ++id) ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
    for (Id id = 5; id <= 6; ++id) ASSERT_EQ(admit(limits, id, "192.0.2.2"), Refusal::none);
    limits.setQuiet(1, false);

    // The machine itself: of the address that holds most, the one that waited longest and holds nothing.
    EXPECT_EQ(admit(limits, 10, "127.0.0.1", true), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{2}));
    // An operator: the next there.
    const std::string token = UiAuth::createSession();
    limits.noteSession(99, "198.51.100.1", token); // seen with a live session before
    EXPECT_EQ(admit(limits, 11, "198.51.100.1"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{2, 3}));
    // A stranger's newcomer takes a place only from an address that holds two more than its own: 192.0.2.1
    // holds 2 (one of them busy), 192.0.2.2 holds 2.
    EXPECT_EQ(admit(limits, 12, "192.0.2.3"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{2, 3, 4}));
    EXPECT_EQ(admit(limits, 13, "192.0.2.3"), Refusal::connectionsFull);
    EXPECT_EQ(evicted_.size(), 3u);
    EXPECT_EQ(limits.openConnections(), 6);
    // Nobody gives way any more but a busy connection: a newcomer of the machine itself is let in all the
    // same (its own connections are never refused), an operator's is refused.
    limits.setQuiet(5, false);
    limits.setQuiet(6, false);
    limits.setQuiet(12, false);
    EXPECT_EQ(admit(limits, 14, "127.0.0.1", true), Refusal::none);
    EXPECT_EQ(admit(limits, 15, "198.51.100.1"), Refusal::connectionsFull);
    EXPECT_EQ(evicted_.size(), 3u);
}

TEST_F(ConnectionLimitsTest, AProxysConnectionMovesToItsClientsPlaceWithThatClientsBound) {
    ConnectionLimits limits({});
    // Connections of a proxy on this machine, each carrying a request for one client.
    for (Id id = 1; id <= 7; ++id) {
        ASSERT_EQ(admit(limits, id, "127.0.0.1", true), Refusal::none);
        const Refusal moved = limits.forwarded(id, "198.51.100.7");
        EXPECT_EQ(moved, id <= 6 ? Refusal::none : Refusal::addressFull) << id;
    }
    EXPECT_EQ(limits.connectionsOf("198.51.100.7"), 6);
    EXPECT_EQ(limits.strangerConnections(), 6);
    EXPECT_EQ(limits.openConnections(), 6); // the refused one was released
    // A later request on a moved connection for the same client changes nothing.
    EXPECT_EQ(limits.forwarded(1, "198.51.100.7"), Refusal::none);
    EXPECT_EQ(limits.connectionsOf("198.51.100.7"), 6);
}

TEST_F(ConnectionLimitsTest, WebSocketsAreBoundedPerAddressAndPerSessionAndNeverForTheMachineItself) {
    ConnectionLimits limits({});
    const std::string one = UiAuth::createSession();
    const std::string two = UiAuth::createSession();
    Id id = 1;
    auto tab = [&](const std::string& key, const std::string& session, bool machine = false) {
        const Id mine = id++;
        if (admit(limits, mine, key, machine) != Refusal::none) return WebSocketRefusal::addressFull;
        if (!session.empty()) limits.noteSession(mine, key, session);
        return limits.openWebSocket(mine, session);
    };
    // One session's tabs from three addresses: eight in all.
    const std::string addresses[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tab(addresses[i % 3], one), WebSocketRefusal::none) << i;
    EXPECT_EQ(tab(addresses[2], one), WebSocketRefusal::sessionFull);
    // Another operator at one of those addresses is let in, until that address holds eight.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tab(addresses[0], two), WebSocketRefusal::none) << i;
    EXPECT_EQ(limits.webSocketsOf(addresses[0]), 8);
    EXPECT_EQ(tab(addresses[0], UiAuth::createSession()), WebSocketRefusal::addressFull);
    // Tabs are not among their address's connections: its page still loads beside them.
    EXPECT_LE(limits.connectionsOf(addresses[0]), 1);
    // The machine itself, as many as it opens.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(tab("127.0.0.1", "", true), WebSocketRefusal::none) << i;
    EXPECT_EQ(limits.webSockets(), 8 + 5 + 40);
}

TEST_F(ConnectionLimitsTest, BytesOfRequestsUnderWayAreBoundedForEveryAddressButTheMachineItself) {
    ConnectionLimits::Bounds bounds;
    bounds.requestBytes = 100000;
    ConnectionLimits limits(bounds);
    ASSERT_EQ(admit(limits, 1, "192.0.2.1"), Refusal::none);
    ASSERT_EQ(admit(limits, 2, "192.0.2.2"), Refusal::none);
    ASSERT_EQ(admit(limits, 3, "127.0.0.1", true), Refusal::none);
    EXPECT_TRUE(limits.holdBytes(1, 60000));
    EXPECT_FALSE(limits.holdBytes(2, 60000));
    EXPECT_TRUE(limits.holdBytes(2, 40000));
    EXPECT_TRUE(limits.holdBytes(3, 10000000));
    EXPECT_EQ(limits.heldBytes(), 100000u);
    // What a connection gives back, or its end, frees its bytes.
    EXPECT_TRUE(limits.holdBytes(1, 0));
    limits.release(2);
    EXPECT_EQ(limits.heldBytes(), 0u);
}
