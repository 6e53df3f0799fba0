// A guarded connection's waits: whatever time-out the HTTP library asks for, a send that makes no progress
// fails within 10 s, so a client that never reads its replies cannot keep a worker in its send; and a
// kept-alive connection gives its worker back soon while most workers are taken.
#include "web/http/GuardedConnectionImpl.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

using namespace vantorel;

TEST(GuardedConnectionImpl, SendTimeOutsAreKeptAtOrBelowTenSeconds) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Poco::AutoPtr<GuardedConnectionImpl> connection(
        new GuardedConnectionImpl(fds[0], nullptr, Poco::Net::IPAddress("127.0.0.1")));
    const Poco::Timespan tenSeconds(GuardedConnectionImpl::kSendTimeSeconds, 0);
    // From the start, and after the HTTP library's own 60 s or a time-out of none.
    EXPECT_EQ(connection->getSendTimeout(), tenSeconds);
    struct Case {
        const char* what;
        Poco::Timespan asked;
        Poco::Timespan kept;
    };
    const Case cases[] = {{"a second", Poco::Timespan(1, 0), Poco::Timespan(1, 0)},
                          {"none", Poco::Timespan(0), tenSeconds},
                          {"a minute, as the HTTP library asks", Poco::Timespan(60, 0), tenSeconds}};
    for (const Case& c : cases) {
        connection->setSendTimeout(c.asked);
        EXPECT_EQ(connection->getSendTimeout(), c.kept) << c.what;
    }

    // A peer that never reads: the send fails at the time-out instead of waiting for ever (a second here,
    // to keep the test short).
    connection->setSendTimeout(Poco::Timespan(1, 0));
    const std::string piece(65536, 'r');
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    try {
        for (int i = 0; i < 4096; ++i) connection->sendBytes(piece.data(), static_cast<int>(piece.size()));
    } catch (const Poco::Exception&) {
        failed = true; // "would block": the time-out is up
    }
    EXPECT_TRUE(failed) << "256 MiB were taken by a peer that reads nothing";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ::close(fds[1]);
}

TEST(GuardedConnectionImpl, AKeptAliveConnectionIdlesOnlyBrieflyWhileMostWorkersAreTaken) {
    struct Case {
        const char* what;
        int otherConnections; // of the gate's 4 workers
        bool briefIdle;
    };
    const Case cases[] = {{"most workers taken", 3, true}, {"workers to spare", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto gate = std::make_shared<ConnectionGate>(4);
        const Poco::Net::IPAddress self("127.0.0.1");
        for (int i = 0; i < c.otherConnections; ++i) ASSERT_EQ(gate->admit(self), ConnectionGate::Admission::operatorAddress);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Poco::AutoPtr<GuardedConnectionImpl> connection(new GuardedConnectionImpl(fds[0], gate, self));
        ASSERT_TRUE(connection->admit());
        // One request served; the connection now waits for the next.
        const std::string request = "GET /api/me HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[256];
        ASSERT_EQ(connection->receiveBytes(buffer, sizeof buffer), static_cast<int>(request.size()));
        ASSERT_TRUE(connection->headRead(false, false));
        ASSERT_FALSE(connection->handlerReturned());

        const Poco::Timespan keepAlive(2, 500000);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(connection->poll(keepAlive, Poco::Net::Socket::SELECT_READ));
        const auto waited = std::chrono::steady_clock::now() - start;
        if (c.briefIdle) {
            EXPECT_LT(waited, std::chrono::milliseconds(2400)) << "waited out the whole keep-alive time";
        } else {
            EXPECT_GE(waited, std::chrono::milliseconds(2400)) << "gave up a connection with workers to spare";
        }
        ::close(fds[1]);
    }
}
