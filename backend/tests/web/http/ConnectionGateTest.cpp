// Who gets one of the HTTP workers at accept time: the machine itself and addresses with a live session
// always, a stranger's address only its few connections, all strangers together only half the workers.
#include "web/http/ConnectionGate.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantorel;
using Admission = ConnectionGate::Admission;
using Poco::Net::IPAddress;

namespace {

constexpr int kWorkers = 32;

bool admitted(Admission admission) {
    return admission == Admission::operatorAddress || admission == Admission::stranger;
}

class ConnectionGateTest : public ::testing::Test {
protected:
    void SetUp() override { UiAuth::resetForTesting(); }
    void TearDown() override {
        ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(false);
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
            ASSERT_EQ(gate.admit(IPAddress(address)), Admission::operatorAddress);
        }
    }
    EXPECT_EQ(gate.strangerConnections(), kWorkers / 2);
    EXPECT_TRUE(gate.nearlyFull());
    for (const char* address : local) {
        for (int i = 0; i <= ConnectionGate::kConnectionsPerStranger; ++i) {
            gate.release(IPAddress(address), Admission::operatorAddress);
        }
    }
    EXPECT_EQ(gate.openConnections(), kWorkers / 2);
    EXPECT_FALSE(gate.nearlyFull());
}

TEST_F(ConnectionGateTest, AnAddressThatShowedALiveSessionIsAnOperatorsUntilTheSessionEnds) {
    ConnectionGate gate(kWorkers);
    const IPAddress operatorAddress("192.0.2.50");
    const IPAddress mapped("::ffff:192.0.2.50"); // the same machine through a dual-stack listener
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) ASSERT_EQ(gate.admit(mapped), Admission::stranger);
    ASSERT_EQ(gate.admit(operatorAddress), Admission::strangerAddressFull);

    // A token the session table does not hold is never noted by the server; a noted one that ends stops
    // counting.
    const std::string token = UiAuth::createSession();
    ASSERT_FALSE(token.empty());
    gate.noteSession(operatorAddress, token);
    for (int i = 0; i < 3 * ConnectionGate::kConnectionsPerStranger; ++i) {
        ASSERT_EQ(gate.admit(mapped), Admission::operatorAddress) << i;
    }
    // Several operators behind one address: any one live session is enough.
    const std::string second = UiAuth::createSession();
    gate.noteSession(mapped, second);
    UiAuth::removeSession(token);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::operatorAddress);
    UiAuth::removeSession(second);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::strangerAddressFull);
    // Its stranger connections still count as such when they close.
    for (int i = 0; i < ConnectionGate::kConnectionsPerStranger; ++i) gate.release(mapped, Admission::stranger);
    EXPECT_EQ(gate.strangerConnections(), 0);
    EXPECT_EQ(gate.admit(operatorAddress), Admission::stranger);
}

TEST_F(ConnectionGateTest, TestsMayCountLoopbackAddressesOtherThanTheMachinesOwnAsStrangers) {
    ConnectionGate gate(kWorkers);
    ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(true);
    EXPECT_EQ(gate.admit(IPAddress("127.0.0.2")), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("::ffff:127.0.0.3")), Admission::stranger);
    EXPECT_EQ(gate.admit(IPAddress("127.0.0.1")), Admission::operatorAddress);
    EXPECT_EQ(gate.admit(IPAddress("::ffff:127.0.0.1")), Admission::operatorAddress);
    EXPECT_EQ(gate.admit(IPAddress("::1")), Admission::operatorAddress);
}

TEST_F(ConnectionGateTest, AddressesAreKeyedAsTheClientSeesThem) {
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("::ffff:10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ConnectionGate::keyOf(IPAddress("2001:db8::1")), "2001:db8::1");
}
