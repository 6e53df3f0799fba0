#include "streaming/protocols/HostLookup.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace vantorel;

namespace {

using Steady = std::chrono::steady_clock;

} // namespace

// An address in digits needs no lookup, so even a limit too short for any lookup is met; a name is
// looked up within the limit.
TEST(TitleHostLookup, DigitsNeedNoLookupAndANameResolvesWithinTheLimit) {
    const Poco::Net::SocketAddress literal = resolveWithin("127.0.0.1", 8000, Poco::Timespan(1));
    EXPECT_EQ(literal.toString(), "127.0.0.1:8000");
    const Poco::Net::SocketAddress v6 = resolveWithin("::1", 8000, Poco::Timespan(1));
    EXPECT_EQ(v6.port(), 8000);

    const Poco::Net::SocketAddress named = resolveWithin("localhost", 8001, Poco::Timespan(2, 0));
    EXPECT_TRUE(named.host().isLoopback()) << named.toString();
    EXPECT_EQ(named.port(), 8001);
}

// Whatever the resolver does with a name no one can resolve (answer at once, or keep asking servers that
// do not reply), the caller has its answer within the limit: an error, never a wait without end.
TEST(TitleHostLookup, AnUnresolvableNameFailsWithinTheLimit) {
    const auto began = Steady::now();
    EXPECT_THROW(resolveWithin("no-such-host.invalid", 8000, Poco::Timespan(0, 500'000)), Poco::Exception);
    EXPECT_LT(Steady::now() - began, std::chrono::milliseconds(1500));
}
