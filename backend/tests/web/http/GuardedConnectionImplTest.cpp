// A guarded connection's waits: whatever time-out the HTTP library asks for, a send that makes no progress
// fails within 10 s, so a client that never reads its replies cannot keep a worker in its send; and a
// kept-alive connection gives its worker back soon while others may be waiting for it.
#include "web/http/GuardedConnectionImpl.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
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

TEST(GuardedConnectionImpl, AKeptAliveConnectionIdlesOnlyBrieflyWhileOthersMayWaitForItsWorker) {
    struct Case {
        const char* what;
        const char* peer;
        const char* others; // the peer of each other connection open, of the gate's 8 workers
        bool briefIdle;
    };
    const Case cases[] = {
        {"most workers taken", "127.0.0.1", "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1", true},
        {"workers to spare", "127.0.0.1", "192.0.2.1", false},
        // Four workers are the strangers' share: another stranger would wait for this one's.
        {"a stranger while the strangers' share is taken", "192.0.2.2", "192.0.2.1 192.0.2.1 192.0.2.1", true},
        {"a stranger while the share has room", "192.0.2.2", "127.0.0.1", false},
        {"the machine itself while the strangers' share is taken", "127.0.0.1",
         "192.0.2.1 192.0.2.1 192.0.2.1 192.0.2.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto gate = std::make_shared<ConnectionGate>(8);
        std::istringstream others(c.others);
        for (std::string other; others >> other;) {
            ASSERT_NE(gate->admit(Poco::Net::IPAddress(other)), ConnectionGate::Admission::strangersFull);
        }
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Poco::AutoPtr<GuardedConnectionImpl> connection(
            new GuardedConnectionImpl(fds[0], gate, Poco::Net::IPAddress(c.peer)));
        ASSERT_TRUE(connection->admit());
        // One request served; the connection now waits for the next.
        const std::string request = "GET /api/me HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[256];
        ASSERT_EQ(connection->receiveBytes(buffer, sizeof buffer), static_cast<int>(request.size()));
        ASSERT_TRUE(connection->headRead(false, false, 0));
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
