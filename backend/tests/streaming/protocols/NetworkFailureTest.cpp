/*
 * Checks that networkFailure turns the exception raised at each connection step into the expected
 * StreamFailure kind and arguments, and that foldKey groups failures by kind and server while
 * ignoring the changing detail words. The first test runs every row of a table through one call,
 * always with the same words, host, port and timeout. Each row's expected arguments therefore
 * follow from those fixed inputs. The second test builds failures by hand and compares their keys
 * in pairs.
 */
#include "streaming/protocols/NetworkFailure.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {
namespace network_failure_test {
using namespace vantorel;

// What the network library raises in each step of a connection becomes the kind the browser words: the
// host's part for a lookup, the server's for the rest, a step's own kind with the words for anything else.
TEST(NetworkFailure, TheLibrarysExceptionsBecomeTheKindsOfTheirStep) {
    const struct {
        // Given to SCOPED_TRACE, so a failing expectation names its row rather than only the loop
        // line.
        const char* name;
        NetworkStep step;
        std::shared_ptr<Poco::Exception> raised; // null: another standard exception
        // Compared whole with EXPECT_EQ, so both the kind and every argument must match, including
        // which ones are present.
        StreamFailure expected;
    } cases[] = {
        {"lookup timed out", NetworkStep::Lookup, std::make_shared<Poco::TimeoutException>("lookup"),
         {"host_lookup_timeout", FailureArgs().set("host", "radio.example").set("seconds", 5)}},
        {"no such host", NetworkStep::Lookup, std::make_shared<Poco::Net::HostNotFoundException>("radio.example"),
         {"host_not_found", FailureArgs().set("host", "radio.example")}},
        {"no address", NetworkStep::Lookup, std::make_shared<Poco::Net::NoAddressFoundException>("radio.example"),
         {"host_not_found", FailureArgs().set("host", "radio.example")}},
        {"a resolver error", NetworkStep::Lookup, std::make_shared<Poco::Net::DNSException>("Temporary DNS error"),
         {"host_lookup_failed", FailureArgs().set("host", "radio.example").set("detail", "the words")}},
        {"refused", NetworkStep::Connect, std::make_shared<Poco::Net::ConnectionRefusedException>("x"),
         {"connection_refused", serverArgs("radio.example", 8000)}},
        {"connect timed out", NetworkStep::Connect, std::make_shared<Poco::TimeoutException>("connect"),
         {"connect_timeout", serverArgs("radio.example", 8000).set("seconds", 5)}},
        {"no route to the host", NetworkStep::Connect,
         std::make_shared<Poco::Net::NetException>("No route to host", EHOSTUNREACH),
         {"unreachable", serverArgs("radio.example", 8000)}},
        {"network unreachable", NetworkStep::Connect,
         std::make_shared<Poco::Net::NetException>("Network is unreachable", ENETUNREACH),
         {"unreachable", serverArgs("radio.example", 8000)}},
        {"connect failed otherwise", NetworkStep::Connect, std::make_shared<Poco::Net::NetException>("x", EACCES),
         {"connect_failed", serverArgs("radio.example", 8000).set("detail", "the words")}},
        {"not even a library exception", NetworkStep::Connect, nullptr,
         {"connect_failed", serverArgs("radio.example", 8000).set("detail", "the words")}},
        {"no answer to the login", NetworkStep::Login, std::make_shared<Poco::TimeoutException>("x"),
         {"login_timeout", serverArgs("radio.example", 8000).set("seconds", 5)}},
        {"reset during the login", NetworkStep::Login, std::make_shared<Poco::Net::ConnectionResetException>("x"),
         {"closed_during_login", serverArgs("radio.example", 8000)}},
        {"login failed otherwise", NetworkStep::Login, std::make_shared<Poco::IOException>("x"),
         {"login_failed", serverArgs("radio.example", 8000).set("detail", "the words")}},
        {"reset while sending", NetworkStep::Send, std::make_shared<Poco::Net::ConnectionResetException>("x"),
         {"closed_by_server", serverArgs("radio.example", 8000)}},
        {"broken pipe", NetworkStep::Send, std::make_shared<Poco::Net::NetException>("Broken pipe", EPIPE),
         {"closed_by_server", serverArgs("radio.example", 8000)}},
        {"send failed otherwise", NetworkStep::Send, std::make_shared<Poco::IOException>("x"),
         {"send_failed", serverArgs("radio.example", 8000).set("detail", "the words")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are fixed at "the words", radio.example, port 8000 and 5 s. Rows with a
        // "detail" therefore expect "the words", and timeout rows expect seconds 5. Rows on the
        // server expect host and port, and lookup rows expect only the host. A null pointer from
        // get() reaches the branch for an exception that is not the library's.
        EXPECT_EQ(networkFailure(c.step, c.raised.get(), "the words", "radio.example", 8000, 5), c.expected);
    }
}

// Failures are folded by their kind and their server, never by the words that change between attempts.
TEST(NetworkFailure, TheFoldKeyIsTheKindAndTheServer) {
    // a and b differ only in detail, a and c only in host, and a and d only in kind with their
    // arguments.
    const StreamFailure a{"host_lookup_failed", FailureArgs().set("host", "radio.example").set("detail", "first")};
    const StreamFailure b{"host_lookup_failed", FailureArgs().set("host", "radio.example").set("detail", "second")};
    const StreamFailure c{"host_lookup_failed", FailureArgs().set("host", "other.example").set("detail", "first")};
    const StreamFailure d{"host_lookup_timeout", FailureArgs().set("host", "radio.example").set("seconds", 5)};
    // Equal keys despite different details: attempts that differ only in wording fold together.
    EXPECT_EQ(a.foldKey(), b.foldKey());
    EXPECT_NE(a.foldKey(), c.foldKey());
    // Same host but another kind, so the kind alone is enough to keep two failures apart.
    EXPECT_NE(a.foldKey(), d.foldKey());
    // Same kind, host and port, with only the mount differing. The keys still differ, so the mount
    // counts toward the key too.
    EXPECT_NE(StreamFailure("auth_failed", serverArgs("h", 1).set("mount", "/a")).foldKey(),
              StreamFailure("auth_failed", serverArgs("h", 1).set("mount", "/b")).foldKey());
}

} // namespace network_failure_test
} // namespace
