// A guarded connection's sends: whatever time-out the HTTP library asks for, a send that makes no progress
// fails within 10 s, so a client that never reads its replies cannot keep a worker in its send.
#include "web/http/GuardedConnectionImpl.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
