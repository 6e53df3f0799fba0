// What connections may hold, counted in descriptors and bytes. An address is an IPv4 address or an IPv6 /64.
// A connection's class is decided by its first head: a stranger's address holds 6, a newcomer beyond them
// takes the place of that address's connection quiet longest, and while all are busy it is let in until
// its head, which is refused when a stranger's and never when a login; 12 with a live session. When every
// place is taken a newcomer takes the place of a stranger's quiet connection whatever its address holds:
// the silent past their grace first, then those that spoke, then newcomers within their grace (one whose
// bytes wait unread counts as having spoken); nobody is refused for what its address lost; a proxy's
// connection moves to its client's place; WebSockets are bounded per address and per login session, never
// for the machine itself; the bytes connections hold beyond their own are bounded for strangers together,
// apart from the operators' share.
#include "web/http/ConnectionLimits.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {
namespace connection_limits_test {
using namespace vantorel;
using Refusal = ConnectionLimits::Refusal;
using WebSocketRefusal = ConnectionLimits::WebSocketRefusal;
using Standing = ConnectionLimits::Standing;
using Id = ConnectionLimits::Id;

namespace {

class ConnectionLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { UiAuth::resetForTesting(); }
    void TearDown() override { UiAuth::resetForTesting(); }

    // Admits a connection and remembers whether it was asked to make room.
    Refusal admit(ConnectionLimits& limits, Id id, const std::string& key, bool machineItself = false) {
        return limits.admit(id, key, machineItself, [this, id] { evicted_.insert(id); });
    }
    // A connection whose head was read: busy, its class decided.
    Refusal head(ConnectionLimits& limits, Id id, Standing standing) {
        limits.setQuiet(id, false);
        return limits.decide(id, standing);
    }
    // The clock the limits measure a newcomer's grace by, moved by the test alone.
    ConnectionLimits::Now clock() {
        return [this] { return now_; };
    }

    const std::chrono::milliseconds grace_ = ConnectionLimits::Bounds{}.newcomerGrace;
    ConnectionLimits::Clock::time_point now_{};
    std::set<Id> evicted_;
};

} // namespace

TEST(ConnectionLimitsAddress, AnIpv6AddressCountsByItsSlash64AndAnyOtherKeyAsItIs) {
    const struct {
        const char* key;
        const char* address;
    } cases[] = {
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"192.0.2.7", "192.0.2.7"},
        {"unknown", "unknown"},
        {"_hidden:name", "_hidden:name"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionLimits::addressOf(c.key), c.address) << c.key;
}

TEST_F(ConnectionLimitsTest, AStrangersAddressHoldsSixAndANewcomerBeyondTakesThePlaceOfItsQuietestOne) {
    ConnectionLimits limits({}, clock());
    // Six addresses of one /64 are one address.
    for (Id id = 1; id <= 6; ++id) {
        ASSERT_EQ(admit(limits, id, "2001:db8::" + std::to_string(id)), Refusal::none) << id;
    }
    EXPECT_EQ(limits.connectionsOf("2001:db8::99"), 6);
    now_ += grace_;
    // The seventh takes the place of the one there silent longest past its grace; 1 spoke and waits since.
    ASSERT_EQ(head(limits, 1, Standing::stranger), Refusal::none);
    limits.setQuiet(1, true);
    ASSERT_EQ(admit(limits, 7, "2001:db8::7"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{2}));
    EXPECT_EQ(limits.connectionsOf("2001:db8::1"), 6);
    // Another /64 and the machine itself are not held up.
    EXPECT_EQ(admit(limits, 8, "2001:db8:0:1::1"), Refusal::none);
    for (Id id = 100; id < 140; ++id) ASSERT_EQ(admit(limits, id, "127.0.0.1", true), Refusal::none);
    EXPECT_EQ(limits.strangerConnections(), 7);
}

TEST_F(ConnectionLimitsTest, WhileAnAddressIsBusyANewcomerWaitsForItsHeadWhichIsRefusedOnlyWhenAStrangers) {
    ConnectionLimits limits({});
    Id id = 1;
    for (; id <= 6; ++id) {
        ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    }
    // Every one of them busy: newcomers are let in, and their heads decide.
    const struct {
        Standing standing;
        Refusal refusal;
    } heads[] = {
        {Standing::stranger, Refusal::addressFull},
        {Standing::login, Refusal::none},
        {Standing::session, Refusal::none},
    };
    for (const auto& h : heads) {
        const Id mine = id++;
        ASSERT_EQ(admit(limits, mine, "192.0.2.1"), Refusal::none);
        EXPECT_EQ(head(limits, mine, h.standing), h.refusal) << static_cast<int>(h.standing);
    }
    EXPECT_TRUE(evicted_.empty());
    // The refused one was released; the operator's is no stranger's.
    EXPECT_EQ(limits.strangerConnections(), 7);
    EXPECT_EQ(limits.connectionsOf("192.0.2.1"), 8);
    // Once the login's connection is quiet again it gives way to the next newcomer there at once; that
    // one's stranger head is still one beyond the six busy ones.
    limits.setQuiet(8, true);
    const Id late = id++;
    ASSERT_EQ(admit(limits, late, "192.0.2.1"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{8}));
    EXPECT_EQ(head(limits, late, Standing::stranger), Refusal::addressFull);
}

// A login goes beyond its address's share, but a login head whose body never comes holds its place until its
// deadline: an address's strangers and logins under way hold twice the share at most, so one address
// sending login heads cannot take the table.
TEST_F(ConnectionLimitsTest, LoginsUnderWayGoBeyondTheirAddresssShareUpToTwiceIt) {
    ConnectionLimits limits({});
    Id id = 1;
    for (; id <= 6; ++id) {
        ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    }
    for (int login = 1; login <= 6; ++login) {
        const Id mine = id++;
        ASSERT_EQ(admit(limits, mine, "192.0.2.1"), Refusal::none);
        EXPECT_EQ(head(limits, mine, Standing::login), Refusal::none) << "login " << login;
    }
    const Id thirteenth = id++;
    ASSERT_EQ(admit(limits, thirteenth, "192.0.2.1"), Refusal::none);
    EXPECT_EQ(head(limits, thirteenth, Standing::login), Refusal::loginAddressFull);
    EXPECT_EQ(limits.connectionsOf("192.0.2.1"), 12);
    // Another address's login is let in as before, and so is this address's once one of its own is quiet
    // and gives way.
    ASSERT_EQ(admit(limits, id, "192.0.2.2"), Refusal::none);
    EXPECT_EQ(head(limits, id++, Standing::login), Refusal::none);
    limits.setQuiet(3, true);
    const Id late = id++;
    ASSERT_EQ(admit(limits, late, "192.0.2.1"), Refusal::none);
    EXPECT_EQ(head(limits, late, Standing::login), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{3}));
}

TEST_F(ConnectionLimitsTest, AnAddressHoldsTwelveConnectionsWithALiveSessionBesideItsStrangers) {
    ConnectionLimits limits({});
    Id id = 1;
    for (int i = 0; i < 12; ++i, ++id) {
        ASSERT_EQ(admit(limits, id, "198.51.100.1"), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::session), Refusal::none) << i;
    }
    ASSERT_EQ(admit(limits, id, "198.51.100.1"), Refusal::none);
    EXPECT_EQ(head(limits, id++, Standing::session), Refusal::sessionAddressFull);
    // Strangers at the same address keep their own share.
    for (int i = 0; i < 6; ++i, ++id) ASSERT_EQ(admit(limits, id, "198.51.100.1"), Refusal::none);
    EXPECT_EQ(limits.connectionsOf("198.51.100.1"), 18);
    EXPECT_EQ(limits.strangerConnections(), 6);
    // A stranger's connection that later shows a live session becomes an operator's once there is room.
    limits.release(1);
    ASSERT_EQ(head(limits, id - 1, Standing::stranger), Refusal::none);
    EXPECT_EQ(limits.decide(id - 1, Standing::session), Refusal::none);
    EXPECT_EQ(limits.strangerConnections(), 5);
}

TEST_F(ConnectionLimitsTest, WhenEveryPlaceIsTakenTheStrangersConnectionQuietLongestGivesWayWhateverItsAddressHolds) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 6;
    ConnectionLimits limits(bounds);
    // One address holds 4, two others one each; the first of the four is busy, the lone one of
    // 192.0.2.2 has waited longest of the others.
    ASSERT_EQ(admit(limits, 1, "192.0.2.1"), Refusal::none);
    ASSERT_EQ(admit(limits, 2, "192.0.2.2"), Refusal::none);
    for (Id id = 3; id <= 5; ++id) ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
    ASSERT_EQ(admit(limits, 6, "198.51.100.9"), Refusal::none);
    ASSERT_EQ(head(limits, 6, Standing::session), Refusal::none);
    ASSERT_EQ(head(limits, 1, Standing::stranger), Refusal::none);

    struct Newcomer {
        Id id;
        const char* key;
        bool machineItself;
        Id givesWay;
    };
    const Newcomer newcomers[] = {
        {10, "192.0.2.3", false, 2}, // a stranger's newcomer, from an address that holds nothing yet
        {11, "127.0.0.1", true, 3},
        {12, "203.0.113.5", false, 4}, // whoever it turns out to be
        {13, "192.0.2.3", false, 5},
    };
    for (const Newcomer& n : newcomers) {
        SCOPED_TRACE(n.id);
        EXPECT_EQ(admit(limits, n.id, n.key, n.machineItself), Refusal::none);
        EXPECT_EQ(evicted_.count(n.givesWay), 1u);
        // The one that gave way holds nothing any more, though its close is still on its way to it.
        EXPECT_FALSE(limits.holds(n.givesWay));
        EXPECT_TRUE(limits.holds(n.id));
    }
    EXPECT_EQ(limits.openConnections(), 6);
    // Now the quiet ones are the newcomers themselves, the oldest first.
    EXPECT_EQ(admit(limits, 14, "192.0.2.4"), Refusal::none);
    EXPECT_EQ(evicted_.count(10), 1u);
    // Nobody gives way but busy connections, an operator's and the machine itself's: a newcomer of the
    // machine itself is let in all the same, anybody else's refused.
    for (Id id : {12, 13, 14}) ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    const std::size_t given = evicted_.size();
    EXPECT_EQ(admit(limits, 15, "127.0.0.1", true), Refusal::none);
    EXPECT_EQ(admit(limits, 16, "198.51.100.9"), Refusal::connectionsFull);
    EXPECT_EQ(evicted_.size(), given);
    EXPECT_EQ(limits.openConnections(), 7);
}

// Strangers that connect and say nothing, reconnecting as soon as they give way, turn a full table over as
// fast as they reconnect. Of the strangers' connections with no request under way, those silent past their
// grace give way first, the oldest first; then those that spoke, the one quiet longest first; a newcomer still
// within its grace (an operator's, between its accept and its head) only when nobody else is left, the oldest
// first, whatever its address. The machine itself gets in all the same.
TEST_F(ConnectionLimitsTest, AFullTableGivesWayTheSilentPastTheirGraceThenThoseThatSpokeThenNewcomersInTheirGrace) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 6;
    ConnectionLimits limits(bounds, clock());
    // 1 and 2: kept-alive strangers between requests, 2 quiet longest; 3 and 4 silent from the start.
    for (Id id = 1; id <= 4; ++id) {
        ASSERT_EQ(admit(limits, id, "2001:db8:0:" + std::to_string(id) + "::1"), Refusal::none);
    }
    for (Id id : {1, 2}) ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    limits.setQuiet(2, true);
    limits.setQuiet(1, true);
    now_ += grace_ - std::chrono::milliseconds(50);
    // 5 is an operator's newcomer, its head on its way; 6 another.
    ASSERT_EQ(admit(limits, 5, "192.0.2.7"), Refusal::none);
    ASSERT_EQ(admit(limits, 6, "2001:db8:0:6::1"), Refusal::none);
    now_ += std::chrono::milliseconds(60); // 3 and 4 past their grace, 5 and 6 within it
    const struct {
        Id newcomer;
        Id givesWay;
    } turns[] = {{7, 3}, {8, 4}, {9, 2}, {10, 1}, {11, 5}, {12, 6}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.newcomer);
        EXPECT_EQ(admit(limits, turn.newcomer, "2001:db8:1:" + std::to_string(turn.newcomer) + "::1"), Refusal::none);
        EXPECT_EQ(evicted_.count(turn.givesWay), 1u);
        EXPECT_EQ(evicted_.size(), static_cast<std::size_t>(turn.newcomer - 6));
    }
    // The table is all newcomers within their grace: the oldest of them gives way, never a refusal, and the
    // machine itself gets in as well.
    EXPECT_EQ(admit(limits, 13, "2001:db8:0:7::1"), Refusal::none);
    EXPECT_EQ(evicted_.count(7), 1u);
    EXPECT_EQ(admit(limits, 14, "127.0.0.1", true), Refusal::none);
    EXPECT_EQ(evicted_.count(8), 1u);
    EXPECT_EQ(limits.openConnections(), 6);
    // Past their grace the silent go before one that spoke, however much later they came.
    limits.spoke(9);
    now_ += grace_;
    EXPECT_EQ(admit(limits, 15, "198.51.100.1"), Refusal::none);
    EXPECT_EQ(evicted_.count(10), 1u);
    EXPECT_EQ(evicted_.count(9), 0u);
}

// A head that the service's own busy I/O threads have not read whole within the grace is not its sender's
// doing: while strangers idle between requests may go, a connection whose first head is coming keeps its
// place, then goes before newcomers within their grace.
TEST_F(ConnectionLimitsTest, AConnectionWhoseFirstHeadIsComingOutlastsStrangersIdleBetweenRequests) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 3;
    ConnectionLimits limits(bounds, clock());
    // 1: a kept-alive stranger between requests; 2: an operator's newcomer whose first bytes came.
    ASSERT_EQ(admit(limits, 1, "2001:db8:0:1::1"), Refusal::none);
    ASSERT_EQ(head(limits, 1, Standing::stranger), Refusal::none);
    limits.setQuiet(1, true);
    ASSERT_EQ(admit(limits, 2, "192.0.2.7"), Refusal::none);
    limits.spoke(2);
    ASSERT_EQ(admit(limits, 3, "2001:db8:0:3::1"), Refusal::none);
    ASSERT_EQ(head(limits, 3, Standing::stranger), Refusal::none);
    limits.setQuiet(3, true);
    now_ += 2 * grace_; // 2's head has been coming past its grace
    const struct {
        Id newcomer;
        Id givesWay;
    } turns[] = {{4, 1}, {5, 3}, {6, 2}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.newcomer);
        EXPECT_EQ(admit(limits, turn.newcomer, "2001:db8:1:" + std::to_string(turn.newcomer) + "::1"), Refusal::none);
        EXPECT_EQ(evicted_.count(turn.givesWay), 1u);
        EXPECT_EQ(evicted_.size(), static_cast<std::size_t>(turn.newcomer - 3));
    }
}

// Whatever gave way at an address before, a newcomer from there is let in as anybody's, and its head decides
// its class: a neighbour on an operator's /64, or behind its NAT address, whose silent connections give way
// again and again costs the operator nothing.
TEST_F(ConnectionLimitsTest, ANewcomerIsNeverRefusedForWhatItsAddressLostToAFullTable) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 4;
    const struct {
        const char* neighbour;
        const char* operatorKey;
    } cases[] = {{"2001:db8:0:1::66", "2001:db8:0:1::7"}, {"192.0.2.9", "192.0.2.9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operatorKey);
        evicted_.clear();
        ConnectionLimits limits(bounds, clock());
        Id id = 1;
        // Three strangers between requests fill the table with the neighbour's first silent one.
        for (; id <= 3; ++id) {
            ASSERT_EQ(admit(limits, id, "198.51.100." + std::to_string(id)), Refusal::none);
            ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
            limits.setQuiet(id, true);
        }
        ASSERT_EQ(admit(limits, id++, c.neighbour), Refusal::none);
        // A silent connection a second from the neighbour: each takes the place of the one before it.
        for (int i = 0; i < 10; ++i) {
            now_ += std::chrono::seconds(1);
            ASSERT_EQ(admit(limits, id, c.neighbour), Refusal::none) << i;
            EXPECT_EQ(evicted_.count(id - 1), 1u) << i;
            ++id;
        }
        now_ += std::chrono::seconds(1);
        const Id operatorId = id++;
        ASSERT_EQ(admit(limits, operatorId, c.operatorKey), Refusal::none);
        // Within its grace the neighbour's next newcomers take others' places, not the operator's.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(admit(limits, id++, c.neighbour), Refusal::none);
        EXPECT_TRUE(limits.holds(operatorId));
        EXPECT_EQ(head(limits, operatorId, Standing::session), Refusal::none);
        EXPECT_EQ(limits.openConnections(), 4);
    }
}

// A newcomer's head may wait in the kernel while both I/O threads are busy: the connection chosen to give
// way is asked first, and one whose bytes wait keeps its place as if it had spoken (asked once, so that a
// full table of them costs each admission one question at most beside those it moves).
TEST_F(ConnectionLimitsTest, ASilentConnectionWhoseBytesWaitUnreadKeepsItsPlaceAsOneThatSpoke) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 4;
    ConnectionLimits limits(bounds, clock());
    std::vector<int> asked(64, 0);
    std::set<Id> hasBytes{2, 3};
    auto admitAsking = [&](Id id, const std::string& key) {
        return limits.admit(
            id, key, false, [this, id] { evicted_.insert(id); },
            [&asked, &hasBytes, id] {
                ++asked[id];
                return hasBytes.count(id) > 0;
            });
    };
    ASSERT_EQ(admitAsking(1, "2001:db8:0:1::1"), Refusal::none);
    ASSERT_EQ(admitAsking(2, "192.0.2.7"), Refusal::none); // an operator's login, its head unread
    ASSERT_EQ(admitAsking(3, "192.0.2.8"), Refusal::none); // another
    ASSERT_EQ(admitAsking(4, "2001:db8:0:4::1"), Refusal::none);
    // Silent strangers turn the table over, each past its grace when the next comes: the two whose bytes wait
    // are passed over, each asked once.
    for (Id id = 5; id <= 20; ++id) {
        SCOPED_TRACE(id);
        now_ += grace_;
        ASSERT_EQ(admitAsking(id, "2001:db8:0:" + std::to_string(id) + "::1"), Refusal::none);
        EXPECT_EQ(evicted_.count(2) + evicted_.count(3), 0u);
    }
    EXPECT_EQ(asked[2], 1);
    EXPECT_EQ(asked[3], 1);
    EXPECT_EQ(evicted_.size(), 16u);
    EXPECT_EQ(limits.openConnections(), 4);
    // Each connection that gave way was asked once, just before it went; those still silent not yet.
    for (Id id = 1; id <= 18; ++id) {
        if (id != 2 && id != 3) {
            EXPECT_EQ(asked[id], 1) << id;
        }
    }
    EXPECT_EQ(asked[19] + asked[20], 0);
    // Its head read at last changes nothing more; once no silent connection is left, the quiet longest of
    // those that spoke gives way.
    limits.spoke(2);
    hasBytes.insert({19, 20});
    now_ += grace_;
    ASSERT_EQ(admitAsking(21, "198.51.100.1"), Refusal::none);
    EXPECT_EQ(evicted_.count(2), 1u);
    EXPECT_EQ(asked[19], 1);
    EXPECT_EQ(asked[20], 1);
    // The machine itself is never asked: it never gives way.
    ASSERT_EQ(limits.admit(
                  50, "127.0.0.1", true, [] {}, [&asked] { return ++asked[50] > 0; }),
              Refusal::none);
    EXPECT_EQ(asked[50], 0);

    // Newcomers within their grace, nobody that spoke left: the oldest is asked, and when its bytes wait the
    // next newcomer goes, not it, though it now counts among those that spoke.
    ConnectionLimits young(bounds, clock());
    std::set<Id> gone;
    hasBytes = {61};
    for (Id id = 61; id <= 65; ++id) {
        ASSERT_EQ(young.admit(
                      id, "2001:db8:0:" + std::to_string(id) + "::1", false, [&gone, id] { gone.insert(id); },
                      [&hasBytes, id] { return hasBytes.count(id) > 0; }),
                  Refusal::none)
            << id;
    }
    EXPECT_EQ(gone, (std::set<Id>{62}));
}

// Strangers' requests under way (slow bodies, replies read slowly) never take the table's last places: a
// newcomer always finds one that may give way, and its head then decides. Logins and live sessions are not
// held to it.
TEST_F(ConnectionLimitsTest, StrangersRequestsUnderWayLeaveTheLastPlacesToNewcomersSessionsAndLogins) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 64;
    bounds.newcomerReserve = 4;
    ConnectionLimits limits(bounds, clock());
    Id id = 1;
    auto address = [](Id n) { return "2001:db8:0:" + std::to_string(n) + "::1"; };
    for (; id <= 60; ++id) {
        ASSERT_EQ(admit(limits, id, address(id)), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none) << id;
    }
    const struct {
        Standing standing;
        Refusal refusal;
    } heads[] = {
        {Standing::stranger, Refusal::strangersBusy},
        {Standing::login, Refusal::none},
        {Standing::session, Refusal::none},
        {Standing::stranger, Refusal::strangersBusy},
    };
    for (const auto& h : heads) {
        SCOPED_TRACE(static_cast<int>(h.standing));
        const Id mine = id++;
        ASSERT_EQ(admit(limits, mine, address(mine)), Refusal::none);
        EXPECT_EQ(head(limits, mine, h.standing), h.refusal);
        EXPECT_EQ(limits.holds(mine), h.refusal == Refusal::none);
    }
    EXPECT_EQ(limits.openConnections(), 62);
    // Once a stranger's request ends (or a login's does and it asks again as a stranger), another's head
    // goes ahead.
    limits.setQuiet(1, true);
    const Id next = id++;
    ASSERT_EQ(admit(limits, next, address(next)), Refusal::none);
    EXPECT_EQ(head(limits, next, Standing::stranger), Refusal::none);
    EXPECT_EQ(head(limits, 1, Standing::stranger), Refusal::strangersBusy);
    // The table full, newcomers whose heads are not read yet take each other's places: never a refusal.
    for (int i = 0; i < 4; ++i, ++id) {
        ASSERT_EQ(admit(limits, id, address(id)), Refusal::none) << i;
    }
    EXPECT_EQ(limits.openConnections(), 64);
    EXPECT_FALSE(evicted_.empty());
    // A login that ended and asks again as a stranger counts among the strangers' requests.
    limits.setQuiet(62, true);
    EXPECT_EQ(head(limits, 62, Standing::stranger), Refusal::strangersBusy);
}

// A login head whose body never comes holds its place until its body's deadline: strangers' logins waiting
// for their bodies hold a quarter of the reserve at most, a new login taking the place of the one that waited
// longest, so that they never fill the reserve (nor the table) and an operator's login, whose body comes with
// its head, still gets in. A login whose body was read waits for its password check (bounded by the checks'
// queue) and no longer gives way.
TEST_F(ConnectionLimitsTest, LoginsWaitingForTheirBodiesHoldAQuarterOfTheReserveTheOldestGivingWay) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 256;
    bounds.newcomerReserve = 16;
    ConnectionLimits limits(bounds, clock());
    ASSERT_EQ(limits.readingLoginsBound(), 4);
    Id id = 1;
    auto address = [](Id n) { return "2001:db8:0:" + std::to_string(n) + "::1"; };
    for (; id <= 240; ++id) {
        ASSERT_EQ(admit(limits, id, address(id)), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none) << id;
    }
    const Id firstLogin = id;
    for (int i = 0; i < 4; ++i, ++id) {
        ASSERT_EQ(admit(limits, id, address(id)), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::login), Refusal::none) << i;
    }
    EXPECT_TRUE(evicted_.empty());
    // One of them was read and waits for its check: it stays. Each new login head takes the place of the
    // one that waited for its body longest.
    limits.loginBodyRead(firstLogin + 1);
    for (int i = 0; i < 20; ++i, ++id) {
        ASSERT_EQ(admit(limits, id, address(id)), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::login), Refusal::none) << i;
    }
    EXPECT_TRUE(limits.holds(firstLogin + 1));
    EXPECT_FALSE(limits.holds(firstLogin));
    EXPECT_EQ(evicted_.size(), 19u);
    // A login whose body came with its head waits for nothing: nobody gives way to it.
    ASSERT_EQ(admit(limits, id, address(id)), Refusal::none);
    limits.setQuiet(id, false);
    ASSERT_EQ(limits.decide(id++, Standing::login, true), Refusal::none);
    EXPECT_EQ(evicted_.size(), 19u);
    // 240 strangers' requests and 6 logins: the rest is free for newcomers, a live session's among them,
    // and a stranger's head is still refused.
    EXPECT_EQ(limits.openConnections(), 246);
    for (int i = 0; i < 10; ++i, ++id) ASSERT_EQ(admit(limits, id, address(id)), Refusal::none) << i;
    EXPECT_EQ(head(limits, id - 1, Standing::session), Refusal::none);
    EXPECT_EQ(head(limits, id - 2, Standing::stranger), Refusal::strangersBusy);
    // A login that ended on its connection leaves the bound to others, and its connection's next head is
    // a stranger's.
    limits.setQuiet(firstLogin + 1, true);
    EXPECT_EQ(head(limits, firstLogin + 1, Standing::stranger), Refusal::strangersBusy);
}

// A neighbour holding its address's share with requests under way, its further connections refused at their
// heads and back at once, must not close the newcomers of an operator behind the same address (a NAT, a
// LAN's /64) before their heads come: within the address's share none within its grace gives way, a newcomer
// is let in beyond it up to twice the share, and its head decides.
TEST_F(ConnectionLimitsTest, WithinAnAddresssShareNoNewcomerWithinItsGraceGivesWayAndItsHeadDecides) {
    ConnectionLimits limits({}, clock());
    Id id = 1;
    for (; id <= 6; ++id) {
        ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    }
    const Id operatorLogin = id++;
    const Id operatorSession = id++;
    ASSERT_EQ(admit(limits, operatorLogin, "192.0.2.1"), Refusal::none);
    ASSERT_EQ(admit(limits, operatorSession, "192.0.2.1"), Refusal::none);
    // The login's first bytes came (its head is on its way); the session's did not yet.
    limits.spoke(operatorLogin);
    // The neighbour's newcomers come and are refused at their heads, again and again.
    for (int i = 0; i < 50; ++i, ++id) {
        ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none) << i;
        ASSERT_EQ(head(limits, id, Standing::stranger), Refusal::addressFull) << i;
    }
    EXPECT_TRUE(evicted_.empty());
    EXPECT_EQ(head(limits, operatorLogin, Standing::login), Refusal::none);
    EXPECT_EQ(head(limits, operatorSession, Standing::session), Refusal::none);
    // Newcomers that never speak: let in up to twice the share, then they give way to each other, the
    // oldest first; the address's count stays bounded.
    const Id firstSilent = id;
    for (int i = 0; i < 5; ++i, ++id) ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none) << i;
    EXPECT_TRUE(evicted_.empty());
    ASSERT_EQ(admit(limits, id++, "192.0.2.1"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{firstSilent}));
    EXPECT_EQ(limits.strangerConnections(), 12);
    // Past their grace, the silent give way within the share as before.
    now_ += grace_;
    evicted_.clear();
    ASSERT_EQ(admit(limits, id, "192.0.2.1"), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{firstSilent + 1}));
    EXPECT_EQ(head(limits, id, Standing::stranger), Refusal::none);
    EXPECT_EQ(evicted_, (std::set<Id>{firstSilent + 1, firstSilent + 2}));
}

TEST_F(ConnectionLimitsTest, AProxysConnectionMovesToItsClientsPlaceWithThatClientsBound) {
    ConnectionLimits limits({});
    // Connections of a proxy on this machine, each carrying a request for one client, all under way.
    for (Id id = 1; id <= 7; ++id) {
        ASSERT_EQ(admit(limits, id, "127.0.0.1", true), Refusal::none);
        limits.setQuiet(id, false);
        ASSERT_EQ(limits.forwarded(id, "198.51.100.7"), Refusal::none);
        EXPECT_EQ(limits.decide(id, Standing::stranger), id <= 6 ? Refusal::none : Refusal::addressFull) << id;
    }
    EXPECT_EQ(limits.connectionsOf("198.51.100.7"), 6);
    EXPECT_EQ(limits.strangerConnections(), 6);
    EXPECT_EQ(limits.openConnections(), 6); // the refused one was released
    // A later request on a moved connection for the same client changes nothing.
    EXPECT_EQ(limits.forwarded(1, "198.51.100.7"), Refusal::none);
    EXPECT_EQ(limits.decide(1, Standing::stranger), Refusal::none);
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
        if (!session.empty() && head(limits, mine, Standing::session) != Refusal::none) {
            return WebSocketRefusal::addressFull;
        }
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
    for (Id gone = 1; gone < id; ++gone) limits.release(gone);
    EXPECT_EQ(limits.webSockets(), 0);
    EXPECT_EQ(limits.openConnections(), 0);
}

TEST_F(ConnectionLimitsTest, BytesBeyondAConnectionsOwnAreBoundedPerClassAndAFullShareTakesNobodysPlace) {
    constexpr std::size_t own = ConnectionLimits::kOwnBytes;
    ConnectionLimits::Bounds bounds;
    bounds.requestBytes = 100000;
    ConnectionLimits limits(bounds);
    ASSERT_EQ(admit(limits, 1, "192.0.2.1"), Refusal::none);
    ASSERT_EQ(admit(limits, 2, "192.0.2.2"), Refusal::none);
    ASSERT_EQ(admit(limits, 3, "127.0.0.1", true), Refusal::none);
    ASSERT_EQ(admit(limits, 4, "192.0.2.4"), Refusal::none);
    ASSERT_EQ(admit(limits, 5, "198.51.100.5"), Refusal::none);
    ASSERT_EQ(head(limits, 5, Standing::session), Refusal::none);
    // 1 holds a long head that fills the strangers' share.
    EXPECT_TRUE(limits.holdBytes(1, own + 100000));
    EXPECT_FALSE(limits.holdBytes(2, own + 1));
    // A browser's head, or a login's body, is its connection's own: taken however full the share is.
    EXPECT_TRUE(limits.holdBytes(2, own));
    EXPECT_TRUE(limits.holdBytes(4, 2000));
    EXPECT_TRUE(evicted_.empty());
    // The operators' share is their own, the machine itself is not counted.
    EXPECT_TRUE(limits.holdBytes(5, own + 100000));
    EXPECT_FALSE(limits.holdBytes(5, own + 100001));
    EXPECT_TRUE(limits.holdBytes(3, 10000000));
    EXPECT_EQ(limits.heldBytes(), 200000u);
    // What a connection gives back, or its end, frees its bytes.
    EXPECT_TRUE(limits.holdBytes(1, 0));
    EXPECT_TRUE(limits.holdBytes(2, own + 100000));
    limits.release(2);
    limits.release(5);
    EXPECT_EQ(limits.heldBytes(), 0u);
}

} // namespace connection_limits_test
} // namespace
