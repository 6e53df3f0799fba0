// Who gets one of the HTTP workers at accept time: the machine itself always, an address with a live
// session its own larger number of connections, a stranger's address only its few, all strangers together
// only half of what WebSockets leave, and no address but the machine itself the last few workers. And who
// gives one back later, whatever came first: strangers beyond their share or while the kept workers are
// short, any connection beyond its address's bound; and a WebSocket counted against every worker in use.
#include "web/http/ConnectionGate.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <string>
#include <vector>

using namespace vantorel;
using Admission = ConnectionGate::Admission;
using Poco::Net::IPAddress;

namespace {

constexpr int kWorkers = 32;

bool admitted(Admission admission) { return ConnectionGate::admitted(admission); }

class ConnectionGateTest : public ::testing::Test {
protected:
    void SetUp() override { UiAuth::resetForTesting(); }
    void TearDown() override {
        ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(false);
        UiAuth::setClockForTesting(nullptr);
        UiAuth::resetForTesting();
    }
};

} // namespace

TEST_F(ConnectionGateTest, AStrangersAddressGetsItsFewConnectionsAndStrangersTogetherHalfTheWorkers) {
    ConnectionGate gate(kWorkers);
    const IPAddress first("192.0.2.10");
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
        ASSERT_EQ(gate.admit(first), Admission::stranger) << i;
    }
    EXPECT_EQ(gate.admit(first), Admission::strangerAddressFull);
    // A closed connection makes room for the next one from the same address.
    gate.release(first, Admission::stranger);
    EXPECT_EQ(gate.admit(first), Admission::stranger);

    // More addresses fill the strangers' half of the workers, then every new stranger waits.
    std::vector<IPAddress> others;
    while (gate.strangerConnections() < kWorkers / 2) {
        others.emplace_back("192.0.2." + std::to_string(20 + others.size()));
        for (int i = 0; i < ConnectionGate::kConnectionsPerStranger && gate.strangerConnections() < kWorkers / 2; ++i) {
            ASSERT_EQ(gate.admit(others.back()), Admission::stranger);
        }
    }
    EXPECT_EQ(gate.admit(IPAddress("198.51.100.7")), Admission::strangersFull);
    EXPECT_EQ(gate.admit(IPAddress("2001:db8::7")), Admission::strangersFull);
    // A refusal holds nothing: one release lets exactly one more in.
    gate.release(others.back(), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("198.51.100.7")), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("198.51.100.8")), Admission::strangersFull);
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    EXPECT_EQ(gate.openConnections(), kWorkers / 2);
}

TEST_F(ConnectionGateTest, TheMachineItselfIsAlwaysLetInAndSparesTheStrangersShare) {
    ConnectionGate gate(kWorkers);
    for (int i = 0; i < kWorkers / 2; ++i) {
        ASSERT_TRUE(admitted(gate.admit(IPAddress("192.0.2." + std::to_string(10 + i / 4)))));
    }
    const char* const local[] = {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"};
    for (const char* address : local) {
        SCOPED_TRACE(address);
        // More than any stranger's address may hold.
        for (int i = 0; i <= ConnectionGate::kConnectionsPerStranger; ++i) {
            ASSERT_EQ(gate.admit(IPAddress(address)), Admission::machineItself);
        }
    }
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    EXPECT_TRUE(gate.nearlyFull());
    for (const char* address : local) {
        for (int i = 0; i <= ConnectionGate::kConnectionsPerStranger; ++i) {
            gate.release(IPAddress(address), Admission::machineItself);
        }
    }
    EXPECT_EQ(gate.openConnections(), kWorkers / 2);
    EXPECT_FALSE(gate.nearlyFull());
}

TEST_F(ConnectionGateTest, AnAddressThatShowedALiveSessionHoldsMoreUntilTheSessionEnds) {
    ConnectionGate gate(kWorkers);
    const IPAddress operatorAddress("192.0.2.50");
    const IPAddress mapped("::ffff:192.0.2.50"); // the same machine through a dual-stack listener
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
        ASSERT_EQ(gate.admit(mapped), Admission::stranger);
    }
    ASSERT_EQ(gate.admit(operatorAddress), Admission::strangerAddressFull);

    // A token the session table does not hold is never noted by the server; a noted one that ends stops
    // counting.
    const std::string token = UiAuth::createSession();
    ASSERT_FALSE(token.empty());
    gate.noteSession(operatorAddress, token);
    // Its connections as a stranger's count towards its own bound too: a stranger may share the address.
    for (int i = ConnectionGate::kConnectionsPerStranger; i < ConnectionGate::kConnectionsPerSessionAddress; ++i) {
        ASSERT_EQ(gate.admit(mapped), Admission::sessionAddress) << i;
    }
    EXPECT_EQ(gate.admit(operatorAddress), Admission::sessionAddressFull);
    EXPECT_EQ(gate.strangerConnections(), ConnectionGate::kConnectionsPerStranger);
    // Several operators behind one address: any one live session is enough.
    const std::string second = UiAuth::createSession();
    gate.noteSession(mapped, second);
    UiAuth::removeSession(token);
    gate.release(operatorAddress, Admission::sessionAddress);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::sessionAddress);
    UiAuth::removeSession(second);
    gate.release(operatorAddress, Admission::sessionAddress);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::strangerAddressFull);
    // Its connections close as what they were let in as; then it is a stranger's address like any other.
    for (int i = ConnectionGate::kConnectionsPerStranger + 1; i < ConnectionGate::kConnectionsPerSessionAddress; ++i) {
        gate.release(mapped, Admission::sessionAddress);
    }
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) gate.release(mapped, Admission::stranger);
    EXPECT_EQ(gate.strangerConnections(), 0);
    EXPECT_EQ(gate.openConnections(), 0);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::stranger);
}

TEST_F(ConnectionGateTest, AnExpiredSessionNoLongerPrivilegesItsAddress) {
    std::int64_t clock = 1000;
    UiAuth::setClockForTesting([&clock] { return clock; });
    ConnectionGate gate(kWorkers);
    const IPAddress address("192.0.2.60");
    const std::string token = UiAuth::createSession();
    gate.noteSession(address, token);
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
        ASSERT_EQ(gate.admit(address), Admission::sessionAddress);
    }
    // Nothing but the time passes: no route has looked at the cookie, nobody has logged in since.
    clock += UiAuth::kSessionLifetimeSeconds * 1000000000LL + 1;
    EXPECT_EQ(gate.admit(address), Admission::strangerAddressFull);
    gate.release(address, Admission::sessionAddress);
    EXPECT_EQ(gate.admit(address), Admission::stranger);
}

TEST_F(ConnectionGateTest, StrangersShareWhatWebSocketsLeaveAndNoOtherAddressTakesTheLastWorkers) {
    struct Case {
        const char* what;
        int webSockets;   // of the machine itself, open before anybody else comes
        int strangers;    // connections the strangers get
    };
    const Case cases[] = {
        {"no WebSocket open", 0, kWorkers / 2},
        {"16 tabs of the machine itself", 16, (kWorkers - 16) / 2},
        {"28 tabs, as many as the WebSocket session lets in", 28, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionGate gate(kWorkers);
        for (int i = 0; i < c.webSockets; ++i) {
            ASSERT_EQ(gate.admit(IPAddress("127.0.0.1")), Admission::machineItself);
            gate.webSocketOpened(IPAddress("127.0.0.1"), Admission::machineItself);
        }
        int strangers = 0;
        for (int a = 0; a < 10; ++a) {
            const IPAddress stranger("198.51.100." + std::to_string(a));
            for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
                strangers += admitted(gate.admit(stranger));
            }
        }
        EXPECT_EQ(strangers, c.strangers);
        EXPECT_EQ(gate.strangerConnections(), c.strangers);

        // Addresses with a session take what is left but the last few workers.
        int operators = 0;
        for (int a = 0; a < 4; ++a) {
            const IPAddress address("203.0.113." + std::to_string(a));
            gate.noteSession(address, UiAuth::createSession());
            for (int i = 0; i < ConnectionGate::kConnectionsPerSessionAddress; ++i) {
                const Admission admission = gate.admit(address);
                if (admitted(admission)) {
                    ++operators;
                } else {
                    EXPECT_EQ(admission, Admission::keptForMachineItself);
                }
            }
        }
        EXPECT_EQ(c.webSockets + strangers + operators,
                  std::max(kWorkers - ConnectionGate::kWorkersKeptForMachineItself, c.webSockets));
        // The machine itself still gets in, more than once.
        for (int i = 0; i < ConnectionGate::kWorkersKeptForMachineItself; ++i) {
            EXPECT_EQ(gate.admit(IPAddress("::1")), Admission::machineItself);
        }
        EXPECT_EQ(gate.webSockets(), c.webSockets);
    }
}

TEST_F(ConnectionGateTest, AWebSocketIsNeitherAStrangersNorItsAddresssConnection) {
    ConnectionGate gate(kWorkers);
    const IPAddress address("192.0.2.70");
    // A kept-alive connection let in as a stranger's logs in and opens the page's WebSocket on it.
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
        ASSERT_EQ(gate.admit(address), Admission::stranger);
    }
    gate.webSocketOpened(address, Admission::stranger);
    EXPECT_EQ(gate.strangerConnections(), ConnectionGate::kConnectionsPerStranger - 1);
    EXPECT_EQ(gate.strangerShare(), (kWorkers - 1) / 2);
    gate.noteSession(address, UiAuth::createSession());
    // Its open tabs never keep the address's page from loading.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(gate.admit(address), Admission::sessionAddress);
        gate.webSocketOpened(address, Admission::sessionAddress);
    }
    // Five of its connections are ordinary ones still.
    for (int i = ConnectionGate::kConnectionsPerStranger - 1; i < ConnectionGate::kConnectionsPerSessionAddress; ++i) {
        ASSERT_EQ(gate.admit(address), Admission::sessionAddress) << i;
    }
    EXPECT_EQ(gate.admit(address), Admission::sessionAddressFull);
    EXPECT_EQ(gate.webSockets(), 9);
    EXPECT_EQ(gate.openConnections(), 9 + ConnectionGate::kConnectionsPerSessionAddress);
    // A WebSocket released as one leaves the other counts as they are.
    gate.release(address, Admission::stranger, true);
    EXPECT_EQ(gate.webSockets(), 8);
    EXPECT_EQ(gate.admit(address), Admission::sessionAddressFull);
}

TEST_F(ConnectionGateTest, TestsMayCountLoopbackAddressesOtherThanTheMachinesOwnAsStrangers) {
    ConnectionGate gate(kWorkers);
    ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(true);
    EXPECT_EQ(gate.admit(IPAddress("127.0.0.2")), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("::ffff:127.0.0.3")), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("127.0.0.1")), Admission::machineItself);
    EXPECT_EQ(gate.admit(IPAddress("::ffff:127.0.0.1")), Admission::machineItself);
    EXPECT_EQ(gate.admit(IPAddress("::1")), Admission::machineItself);
}

TEST_F(ConnectionGateTest, AddressesAreKeyedAsTheClientSeesThem) {
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("::ffff:10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("2001:db8::1")), "2001:db8::1");
}

namespace {

// Asks each connection in turn whether it must give way, as they would while waiting for bytes; how many did.
struct Held {
    IPAddress peer;
    Admission admission;
    bool quiet = false;
    bool gone = false;
};
int giveWayRound(ConnectionGate& gate, std::vector<Held>& held) {
    int gone = 0;
    for (Held& connection : held) {
        if (connection.gone || !gate.giveWay(connection.peer, connection.admission, connection.quiet)) continue;
        connection.gone = true;
        ++gone;
    }
    return gone;
}

std::vector<Held> admitMany(ConnectionGate& gate, const std::string& prefix, int addresses, int each) {
    std::vector<Held> held;
    for (int a = 0; a < addresses; ++a) {
        const IPAddress peer(prefix + std::to_string(a));
        for (int i = 0; i < each; ++i) {
            const Admission admission = gate.admit(peer);
            if (admitted(admission)) held.push_back({peer, admission});
        }
    }
    return held;
}

void openTabs(ConnectionGate& gate, int tabs) {
    for (int i = 0; i < tabs; ++i) {
        ASSERT_EQ(gate.admit(IPAddress("127.0.0.1")), Admission::machineItself);
        ASSERT_TRUE(gate.openWebSocket(IPAddress("127.0.0.1"), Admission::machineItself)) << "tab " << i;
    }
}

} // namespace

TEST_F(ConnectionGateTest, StrangersWhoCameFirstGiveWayToTheMachinesTabsAndItsRequests) {
    ConnectionGate gate(kWorkers);
    // Four connections on each of four addresses: the strangers' whole share while nothing else is open.
    std::vector<Held> strangers = admitMany(gate, "198.51.100.", 4, 4);
    ASSERT_EQ(strangers.size(), 16u);
    EXPECT_EQ(giveWayRound(gate, strangers), 0) << "nothing asks for their workers yet";

    openTabs(gate, 16);
    // Their share is now half of what the tabs leave: eight go, whichever asks first, and no more.
    EXPECT_EQ(giveWayRound(gate, strangers), 8);
    EXPECT_EQ(gate.strangerConnections(), 8);
    EXPECT_EQ(giveWayRound(gate, strangers), 0);

    // The machine itself asks more than the kept workers: strangers make room for it.
    std::vector<Held> machine;
    for (int i = 0; i < 6; ++i) machine.push_back({IPAddress("::1"), gate.admit(IPAddress("::1"))});
    EXPECT_EQ(giveWayRound(gate, strangers), 2);
    EXPECT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
    // The machine's own connections never give way.
    EXPECT_EQ(giveWayRound(gate, machine), 0);
}

TEST_F(ConnectionGateTest, AnOperatorsAddressKeepsItsTwelveWhileStrangersBesideItMakeRoomForTabs) {
    ConnectionGate gate(kWorkers);
    const IPAddress operatorAddress("203.0.113.1");
    const std::string token = UiAuth::createSession();
    gate.noteSession(operatorAddress, token);
    std::vector<Held> operators = admitMany(gate, "203.0.113.", 2, 12);
    ASSERT_EQ(operators.size(), 12u + ConnectionGate::kConnectionsPerStranger); // .0 is a stranger's
    std::vector<Held> strangers = admitMany(gate, "198.51.100.", 3, 6);
    EXPECT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);

    openTabs(gate, 4);
    // The kept workers are short by four: strangers give them back; the operator's busy connections stay.
    const int gone = giveWayRound(gate, strangers) + giveWayRound(gate, operators);
    EXPECT_EQ(gone, 4);
    EXPECT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
    int operatorsLeft = 0;
    for (const Held& held : operators) operatorsLeft += held.peer == operatorAddress && !held.gone ? 1 : 0;
    EXPECT_EQ(operatorsLeft, 12);

    // Its session ends: beyond a stranger's bound, six of its connections go.
    UiAuth::removeSession(token);
    int operatorsGone = 0;
    for (Held& held : operators) {
        if (held.peer != operatorAddress || held.gone) continue;
        if (gate.giveWay(held.peer, held.admission, false)) {
            held.gone = true;
            ++operatorsGone;
        }
    }
    EXPECT_EQ(operatorsGone, 12 - ConnectionGate::kConnectionsPerStranger);
}

TEST_F(ConnectionGateTest, AWebSocketCountsAgainstEveryWorkerInUseButQuietAndStrangersConnections) {
    struct Case {
        const char* what;
        int busyOperators; // an operator's connections with a request under way
        int quietOperators; // the same, waiting for their next request
        int strangers;
        int tabs; // WebSockets the machine itself gets
    };
    const Case cases[] = {
        {"nothing else open", 0, 0, 0, kWorkers - ConnectionGate::kWorkersKeptForMachineItself},
        {"12 requests under way", 12, 0, 0, kWorkers - ConnectionGate::kWorkersKeptForMachineItself - 12},
        {"12 connections waiting for their next request", 0, 12, 0,
         kWorkers - ConnectionGate::kWorkersKeptForMachineItself},
        {"16 strangers, who give way", 0, 0, 16, kWorkers - ConnectionGate::kWorkersKeptForMachineItself},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionGate gate(kWorkers);
        const IPAddress operatorAddress("203.0.113.1");
        gate.noteSession(operatorAddress, UiAuth::createSession());
        for (int i = 0; i < c.busyOperators + c.quietOperators; ++i) {
            const Admission admission = gate.admit(operatorAddress);
            ASSERT_EQ(admission, Admission::sessionAddress);
            if (i >= c.busyOperators) gate.setQuiet(admission, true);
        }
        admitMany(gate, "198.51.100.", 4, c.strangers / 4);
        int tabs = 0;
        for (int i = 0; i < kWorkers; ++i) {
            const Admission admission = gate.admit(IPAddress("127.0.0.1"));
            if (!gate.openWebSocket(IPAddress("127.0.0.1"), admission)) {
                gate.release(IPAddress("127.0.0.1"), admission);
                break;
            }
            ++tabs;
        }
        EXPECT_EQ(tabs, c.tabs);
        EXPECT_EQ(gate.firmlyHeldWorkers(), c.busyOperators + c.tabs);
    }
}

TEST_F(ConnectionGateTest, AStrangersConnectionThatShowsALiveSessionIsTheOperatorsFromThenOn) {
    ConnectionGate gate(kWorkers);
    const IPAddress address("192.0.2.80");
    const Admission first = gate.admit(address);
    ASSERT_EQ(first, Admission::stranger);
    // No session yet: still a stranger's.
    EXPECT_EQ(gate.promote(address, first), Admission::stranger);
    gate.noteSession(address, UiAuth::createSession());
    EXPECT_EQ(gate.promote(address, first), Admission::sessionAddress);
    EXPECT_EQ(gate.strangerConnections(), 0);
    gate.release(address, Admission::sessionAddress);
    EXPECT_EQ(gate.openConnections(), 0);
}

namespace {

// A connection the gate may ask to make room: its id, address and what it was let in as.
struct Tracked {
    std::string key;
    ConnectionGate::ConnectionId id;
    Admission admission;
};

std::vector<Tracked> admitTracked(ConnectionGate& gate, const std::string& address, int count) {
    std::vector<Tracked> held;
    for (int i = 0; i < count; ++i) {
        const ConnectionGate::ConnectionId id = ConnectionGate::newConnectionId();
        held.push_back({address, id, gate.admit(IPAddress(address), id)});
    }
    return held;
}

} // namespace

TEST_F(ConnectionGateTest, StrangersHoldingTheirShareMakeRoomForANewcomerTheOneWaitingLongestFirst) {
    ConnectionGate gate(kWorkers);
    // 6, 6 and 4 connections from three addresses: the strangers' whole share, every one of them waiting for
    // its next request between requests of its own.
    std::vector<Tracked> strangers;
    for (const auto& [address, count] : {std::pair<const char*, int>{"198.51.100.1", 6}, {"198.51.100.2", 6},
                                         {"198.51.100.3", 4}}) {
        for (const Tracked& t : admitTracked(gate, address, count)) {
            ASSERT_EQ(t.admission, Admission::stranger);
            strangers.push_back(t);
        }
    }
    ASSERT_EQ(gate.strangerConnections(), kWorkers / 2);
    // Each has had a request since, in this order but the first: it has waited longest.
    for (std::size_t i = 1; i < strangers.size(); ++i) {
        gate.awaitingHead(strangers[i].id, strangers[i].key, Admission::stranger, false);
        gate.awaitingHead(strangers[i].id, strangers[i].key, Admission::stranger, true);
    }

    // A fourth address is let in; the first connection gives way, and only it.
    const ConnectionGate::ConnectionId newcomer = ConnectionGate::newConnectionId();
    EXPECT_EQ(gate.admit(IPAddress("203.0.113.4"), newcomer), Admission::stranger);
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    EXPECT_TRUE(gate.giveWay(strangers[0].key, Admission::stranger, true, strangers[0].id));
    for (std::size_t i = 1; i < strangers.size(); ++i) {
        EXPECT_FALSE(gate.giveWay(strangers[i].key, Admission::stranger, true, strangers[i].id)) << i;
    }
    EXPECT_EQ(gate.openConnections(), kWorkers / 2);

    // Connections with a request under way hold something: they are never asked. With none waiting, the
    // newcomer is refused as before.
    for (std::size_t i = 1; i < strangers.size(); ++i) {
        gate.awaitingHead(strangers[i].id, strangers[i].key, Admission::stranger, false);
    }
    gate.awaitingHead(newcomer, "203.0.113.4", Admission::stranger, false);
    EXPECT_EQ(gate.admit(IPAddress("203.0.113.5"), ConnectionGate::newConnectionId()), Admission::strangersFull);

    // One waits again: it makes room, and a connection that made room but closed before it heard so is
    // released once only.
    gate.awaitingHead(strangers[5].id, strangers[5].key, Admission::stranger, true);
    EXPECT_EQ(gate.admit(IPAddress("203.0.113.5"), ConnectionGate::newConnectionId()), Admission::stranger);
    gate.release(strangers[5].key, Admission::stranger, false, false, strangers[5].id);
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    EXPECT_EQ(gate.openConnections(), kWorkers / 2);
    // An address at its own bound makes nobody give way.
    gate.awaitingHead(strangers[7].id, strangers[7].key, Admission::stranger, true);
    EXPECT_EQ(gate.admit(IPAddress("198.51.100.2"), ConnectionGate::newConnectionId()), Admission::strangerAddressFull);
    EXPECT_FALSE(gate.giveWay(strangers[7].key, Admission::stranger, true, strangers[7].id));
}

TEST_F(ConnectionGateTest, AnOperatorFindingEveryWorkerButTheKeptOnesTakenIsLetInWhileAStrangerWaits) {
    ConnectionGate gate(kWorkers);
    std::vector<Tracked> strangers = admitTracked(gate, "198.51.100.1", 2);
    // Sessions fill what is left but the kept workers.
    for (int a = 0; a < 3; ++a) {
        const std::string address = "203.0.113." + std::to_string(a);
        gate.noteSession(address, UiAuth::createSession());
        for (int i = 0; i < 12 && gate.openConnections() < kWorkers - ConnectionGate::kWorkersKeptForMachineItself;
             ++i) {
            ASSERT_EQ(gate.admit(IPAddress(address)), Admission::sessionAddress);
        }
    }
    ASSERT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
    const IPAddress operatorAddress("192.0.2.99");
    gate.noteSession(operatorAddress, UiAuth::createSession());
    EXPECT_EQ(gate.admit(operatorAddress), Admission::sessionAddress);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::sessionAddress);
    EXPECT_TRUE(gate.giveWay(strangers[0].key, Admission::stranger, true, strangers[0].id));
    EXPECT_TRUE(gate.giveWay(strangers[1].key, Admission::stranger, true, strangers[1].id));
    EXPECT_EQ(gate.admit(operatorAddress), Admission::keptForMachineItself);
    EXPECT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
}

TEST_F(ConnectionGateTest, AConnectionAProxyForwardedIsItsClientsFromThenOn) {
    ConnectionGate gate(kWorkers);
    const IPAddress proxy("127.0.0.1");
    const std::string client = "198.51.100.7";
    // Let in as the machine itself's, as every loopback connection is at accept time; its first request
    // names the client, whose bound it then keeps.
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) {
        const ConnectionGate::ConnectionId id = ConnectionGate::newConnectionId();
        ASSERT_EQ(gate.admit(proxy, id), Admission::machineItself);
        EXPECT_EQ(gate.forwarded("127.0.0.1", Admission::machineItself, client, id), Admission::stranger) << i;
    }
    EXPECT_EQ(gate.strangerConnections(), ConnectionGate::kConnectionsPerStranger);
    const ConnectionGate::ConnectionId seventh = ConnectionGate::newConnectionId();
    ASSERT_EQ(gate.admit(proxy, seventh), Admission::machineItself);
    EXPECT_EQ(gate.forwarded("127.0.0.1", Admission::machineItself, client, seventh),
              Admission::strangerAddressFull);
    // Refused and released: it holds nothing.
    EXPECT_EQ(gate.openConnections(), ConnectionGate::kConnectionsPerStranger);
    // Another client behind the same proxy has a bound of its own; one connection carrying its requests
    // next moves with them.
    const ConnectionGate::ConnectionId other = ConnectionGate::newConnectionId();
    ASSERT_EQ(gate.admit(proxy, other), Admission::machineItself);
    EXPECT_EQ(gate.forwarded("127.0.0.1", Admission::machineItself, "198.51.100.8", other), Admission::stranger);
    EXPECT_EQ(gate.forwarded("198.51.100.8", Admission::stranger, "198.51.100.8", other), Admission::stranger);
    gate.noteSession("198.51.100.9", UiAuth::createSession());
    EXPECT_EQ(gate.forwarded("198.51.100.8", Admission::stranger, "198.51.100.9", other), Admission::sessionAddress);
    EXPECT_EQ(gate.strangerConnections(), ConnectionGate::kConnectionsPerStranger);
    EXPECT_EQ(gate.openConnections(), ConnectionGate::kConnectionsPerStranger + 1);

    // It never holds the workers kept for the machine itself: with everything else taken, it is refused
    // while the machine itself's own connections still get in.
    for (int a = 0; gate.openConnections() < kWorkers - ConnectionGate::kWorkersKeptForMachineItself; ++a) {
        const std::string address = "203.0.113." + std::to_string(a);
        gate.noteSession(address, UiAuth::createSession());
        for (int i = 0; i < 12 && gate.openConnections() < kWorkers - ConnectionGate::kWorkersKeptForMachineItself;
             ++i) {
            ASSERT_EQ(gate.admit(IPAddress(address)), Admission::sessionAddress);
        }
    }
    const ConnectionGate::ConnectionId late = ConnectionGate::newConnectionId();
    ASSERT_EQ(gate.admit(proxy, late), Admission::machineItself);
    gate.noteSession("198.51.100.10", UiAuth::createSession());
    EXPECT_EQ(gate.forwarded("127.0.0.1", Admission::machineItself, "198.51.100.10", late),
              Admission::keptForMachineItself);
    EXPECT_EQ(gate.openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
    EXPECT_EQ(gate.admit(proxy), Admission::machineItself);
}

TEST_F(ConnectionGateTest, WebSocketsAreBoundedPerAddressAndTheMachineItselfsTabsFindTheKeptWorkers) {
    // One address holding all it may, or several holding all that addresses together may: a tab of the
    // machine itself is let in beside them.
    struct Case {
        const char* what;
        int addresses;
        int remoteTabs; // the remote WebSockets let in
    };
    const Case cases[] = {
        {"one address", 1, ConnectionGate::kWebSocketsPerAddress},
        {"five addresses", 5, kWorkers - 2 * ConnectionGate::kWorkersKeptForMachineItself},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionGate gate(kWorkers);
        int remote = 0;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string address = "203.0.113." + std::to_string(a);
            gate.noteSession(address, UiAuth::createSession());
            for (int i = 0; i < ConnectionGate::kWebSocketsPerAddress + 2; ++i) {
                const ConnectionGate::ConnectionId id = ConnectionGate::newConnectionId();
                const Admission admission = gate.admit(IPAddress(address), id);
                ASSERT_EQ(admission, Admission::sessionAddress);
                ConnectionGate::WebSocketRefusal why = ConnectionGate::WebSocketRefusal::none;
                if (gate.openWebSocket(address, admission, id, &why)) {
                    ++remote;
                    continue;
                }
                gate.release(address, admission, false, false, id);
                EXPECT_NE(why, ConnectionGate::WebSocketRefusal::none);
                if (a == 0) EXPECT_EQ(why, ConnectionGate::WebSocketRefusal::addressFull);
            }
        }
        EXPECT_EQ(remote, c.remoteTabs);
        EXPECT_LE(gate.webSocketsOf("203.0.113.0"), ConnectionGate::kWebSocketsPerAddress);
        // A tab that closes makes room for its address's next.
        gate.release("203.0.113.0", Admission::sessionAddress, true, false, 0);
        const ConnectionGate::ConnectionId next = ConnectionGate::newConnectionId();
        const Admission nextAdmission = gate.admit(IPAddress("203.0.113.0"), next);
        EXPECT_TRUE(gate.openWebSocket("203.0.113.0", nextAdmission, next));
        // The machine itself: as many tabs as leave the kept workers free for its requests.
        int tabs = 0;
        while (tabs < kWorkers) {
            const Admission admission = gate.admit(IPAddress("127.0.0.1"));
            if (!gate.openWebSocket(IPAddress("127.0.0.1"), admission)) {
                gate.release(IPAddress("127.0.0.1"), admission);
                break;
            }
            ++tabs;
        }
        EXPECT_EQ(tabs, kWorkers - ConnectionGate::kWorkersKeptForMachineItself - remote);
        EXPECT_GE(tabs, ConnectionGate::kWorkersKeptForMachineItself);
    }
}

TEST_F(ConnectionGateTest, StrangersComingBackAtOnceDoNotTakeEachOthersPlacesRoundAndRound) {
    ConnectionGate gate(kWorkers);
    // Eighteen clients on three addresses, six each, always waiting and coming back at once when closed or
    // refused: sixteen places between them.
    struct Client {
        std::string address;
        ConnectionGate::ConnectionId id = 0; // 0: not let in
    };
    std::vector<Client> clients;
    for (int i = 0; i < 18; ++i) clients.push_back({"198.51.100." + std::to_string(i % 3), 0});
    int moves = 0;
    for (int round = 0; round < 20; ++round) {
        for (Client& client : clients) {
            if (client.id != 0 && gate.giveWay(client.address, Admission::stranger, true, client.id)) {
                client.id = 0;
                ++moves;
            }
            if (client.id != 0) continue;
            const ConnectionGate::ConnectionId id = ConnectionGate::newConnectionId();
            if (gate.admit(IPAddress(client.address), id) == Admission::stranger) client.id = id;
        }
    }
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    // A few moves even the share out; then everybody keeps the place it has.
    EXPECT_LE(moves, 2);

    // A fourth address still gets in, from an address that holds most, not from the evened-out others.
    const ConnectionGate::ConnectionId newcomer = ConnectionGate::newConnectionId();
    EXPECT_EQ(gate.admit(IPAddress("203.0.113.1"), newcomer), Admission::stranger);
    int gone = 0;
    for (Client& client : clients) {
        if (client.id != 0 && gate.giveWay(client.address, Admission::stranger, true, client.id)) ++gone;
    }
    EXPECT_EQ(gone, 1);
}
