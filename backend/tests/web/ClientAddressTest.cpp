// Who a request comes from: a request a reverse proxy on this machine forwarded is never the machine
// itself, whatever Host it carries, and is counted as the client the proxy names in the last entry of its
// header, the one the proxy adds; headers from any other peer are the client's own and are not read.
#include "web/ClientAddress.h"

#include "web/UiAuth.h"

#include "support/FakeServerRequest.h"

#include <gtest/gtest.h>

#include <Poco/Net/IPAddress.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace client_address_test {
using namespace vantorel;
using vantorel::test::FakeServerRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Resets UiAuth before and after each test, so state set by one test does not reach another.
class ClientAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        // A fixed host name keeps UiAuth's idea of this machine the same wherever the test runs.
        UiAuth::setHostNameForTesting("studio-pc");
    }
    void TearDown() override { UiAuth::resetForTesting(); }
};

} // namespace

// Each case gives the peer, extra headers, whether the request counts as the machine itself, and
// the client key it must yield.
TEST_F(ClientAddressTest, AForwardedRequestIsNeverTheMachineItselfAndIsCountedAsTheClientTheProxyNames) {
    const std::string kHost = "127.0.0.1:9153"; // what a proxy sends as Host unless told otherwise
    struct Case {
        const char* what;
        const char* peer;
        Headers headers;
        // Expected both from isLoopback and from isAuthorized, since no password is set.
        bool local;
        std::string key;
    };
    const Case cases[] = {
        {"the machine itself", "127.0.0.1", {}, true, "127.0.0.1"},
        {"the machine itself over IPv6", "::1", {}, true, "::1"},
        {"a dual-stack listener's IPv4 peer", "::ffff:127.0.0.1", {}, true, "127.0.0.1"},
        {"X-Forwarded-For", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, false, "198.51.100.7"},
        {"Forwarded", "127.0.0.1", {{"Forwarded", "for=198.51.100.7"}}, false, "198.51.100.7"},
        {"X-Real-IP", "127.0.0.1", {{"X-Real-IP", "198.51.100.7"}}, false, "198.51.100.7"},
        {"another loopback address as the proxy's", "127.0.0.53", {{"X-Forwarded-For", "198.51.100.7"}}, false,
         "198.51.100.7"},
        {"a dual-stack listener's proxy", "::ffff:127.0.0.1", {{"X-Real-IP", "198.51.100.7"}}, false, "198.51.100.7"},
        // What the client sent comes first; the proxy appends what it saw.
        {"the last entry, which the proxy adds", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}}, false,
         "203.0.113.9"},
        {"the last of several header lines", "127.0.0.1",
         {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "203.0.113.9"}}, false, "203.0.113.9"},
        {"the last Forwarded element", "127.0.0.1",
         {{"Forwarded", R"(for=10.0.0.1;proto=http, for="[2001:db8:cafe::17]:4711";proto=https)"}}, false,
         "2001:db8:cafe::17"},
        {"a Forwarded element without its client falls to the next header", "127.0.0.1",
         {{"Forwarded", "for=10.0.0.1, proto=https;by=127.0.0.1"}, {"X-Real-IP", "203.0.113.9"}}, false,
         "203.0.113.9"},
        {"X-Forwarded-For before the others", "127.0.0.1",
         {{"X-Real-IP", "10.0.0.1"}, {"Forwarded", "for=10.0.0.2"}, {"X-Forwarded-For", "203.0.113.9"}}, false,
         "203.0.113.9"},
        {"an entry with the client's port", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7:51234"}}, false,
         "198.51.100.7"},
        {"an IPv4-mapped entry", "127.0.0.1", {{"X-Forwarded-For", "::ffff:198.51.100.7"}}, false, "198.51.100.7"},
        {"a client the proxy does not name by address", "127.0.0.1", {{"Forwarded", "for=unknown"}}, false,
         "unknown"},
        // A client's own text before the proxy's entry chooses nothing, however it is quoted or spaced.
        {"a quote the client left open before the proxy's Forwarded element", "127.0.0.1",
         {{"Forwarded", R"(for="x1, for=198.51.100.58)"}}, false, "198.51.100.58"},
        {"an escaped quote the client left open", "127.0.0.1", {{"Forwarded", R"(for="x\", for=198.51.100.58)"}},
         false, "198.51.100.58"},
        {"a quote left open on the client's own header line", "127.0.0.1",
         {{"Forwarded", R"(for="x1)"}, {"Forwarded", "for=198.51.100.58"}}, false, "198.51.100.58"},
        {"the proxy's element quoting a comma after a quote left open", "127.0.0.1",
         {{"Forwarded", R"(for="x1, for=198.51.100.58;host="a,for=10.0.0.1")"}}, false, "198.51.100.58"},
        {"a client's quote in X-Forwarded-For", "127.0.0.1", {{"X-Forwarded-For", R"("x1, 198.51.100.58)"}}, false,
         "198.51.100.58"},
        {"blanks and empty entries before the proxy's", "127.0.0.1", {{"X-Forwarded-For", " , ,\t198.51.100.58 "}},
         false, "198.51.100.58"},
        {"an IPv6 entry in brackets with its port", "127.0.0.1",
         {{"X-Forwarded-For", "10.0.0.1, [2001:db8::7]:4711"}}, false, "2001:db8::7"},
        {"X-Real-IP with a port", "127.0.0.1", {{"X-Real-IP", "198.51.100.58:4711"}}, false, "198.51.100.58"},
        {"X-Real-IP quoted", "127.0.0.1", {{"X-Real-IP", R"("198.51.100.58")"}}, false, "198.51.100.58"},
        // A Forwarded value that ends in no well-formed element holds none of the proxy's: not read.
        {"a quote left open at the end falls to the next header", "127.0.0.1",
         {{"Forwarded", R"(for=10.0.0.1, for="x1)"}, {"X-Real-IP", "203.0.113.9"}}, false, "203.0.113.9"},
        // Forwarded, but nobody named: counted as the proxy, and still not the machine itself.
        {"a quote left open at the end, alone", "127.0.0.1", {{"Forwarded", R"(for="x1)"}}, false, "127.0.0.1"},
        {"an empty header", "127.0.0.1", {{"X-Forwarded-For", ""}}, false, "127.0.0.1"},
        {"a Host naming this machine does not make it local", "127.0.0.1",
         {{"Host", "localhost:9153"}, {"X-Forwarded-For", "198.51.100.7"}}, false, "198.51.100.7"},
        // Another machine's headers are its own words.
        {"a remote client naming another", "192.0.2.44", {{"X-Forwarded-For", "198.51.100.7"}}, false, "192.0.2.44"},
        {"a remote client naming this machine", "::ffff:192.0.2.44", {{"X-Real-IP", "127.0.0.1"}}, false,
         "192.0.2.44"},
    };
    // A fresh request per case, with SCOPED_TRACE naming the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServerRequest request(c.peer);
        // Host starts as kHost. A Host in the case replaces it through set, while every other
        // header goes in through add, so a repeated name gives several header lines.
        request.set("Host", kHost);
        for (const auto& [name, value] : c.headers) {
            if (name == "Host") {
                request.set(name, value);
            } else {
                request.add(name, value);
            }
        }
        EXPECT_EQ(UiAuth::isLoopback(request), c.local);
        bool forwarded = false;
        // Any header besides Host makes the request forwarded, even an empty X-Forwarded-For, as
        // in the "an empty header" case.
        for (const auto& header : c.headers) forwarded = forwarded || header.first != "Host";
        EXPECT_EQ(ClientAddress::isForwarded(request), forwarded);
        // The key is what logins and lockouts are counted by, so a forwarded client gets a key
        // apart from the proxy's loopback address.
        EXPECT_EQ(ClientAddress::keyOf(request), c.key);
        // Without a password only the machine itself is let in.
        EXPECT_EQ(UiAuth::isAuthorized(request), c.local);
    }
}

// entryKey trims blanks and drops quotes, brackets, a port and an IPv4-mapped prefix. It keeps a
// token that is not an address, with a control byte shown as '?', and gives nullopt for an entry
// that ends up empty.
TEST_F(ClientAddressTest, EntriesAreKeyedAsAddressesWhereverTheyAreOne) {
    const struct {
        const char* entry;
        std::optional<std::string> key;
    } cases[] = {
        {" 198.51.100.7 ", "198.51.100.7"},
        {"198.51.100.7:8080", "198.51.100.7"},
        {"\"198.51.100.7\"", "198.51.100.7"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"\"[2001:db8::1]:4711\"", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"_hidden", "_hidden"},
        {"bad\x01name", "bad?name"},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"\"\"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientAddress::entryKey(c.entry), c.key) << c.entry;
    }
    // Gives the last comma-separated entry, trimmed.
    EXPECT_EQ(ClientAddress::lastListEntry("a, b,198.51.100.7"), "198.51.100.7");
    // A trailing comma leaves an empty last entry, which gives nullopt rather than falling back to
    // the entry before it.
    EXPECT_EQ(ClientAddress::lastListEntry("198.51.100.7,"), std::nullopt);
    // The comma inside quotes does not split elements, and "For" is matched regardless of case.
    EXPECT_EQ(ClientAddress::lastForwardedFor(R"(for="_a,b";by=x, For=198.51.100.7)"), "198.51.100.7");
    // A quote closed at the end makes one value, with its comma kept in the text.
    EXPECT_EQ(ClientAddress::lastForwardedFor(R"(for="x, for=10.0.0.1")"), "x, for=10.0.0.1");
    // The last element has no for, so nullopt: an earlier element's for is not used.
    EXPECT_EQ(ClientAddress::lastForwardedFor("for=10.0.0.1, proto=https"), std::nullopt);
    // `\\` is an escaped backslash, so the quote closes after it and the next element is read.
    EXPECT_EQ(ClientAddress::lastForwardedFor(R"(for="a\\", for=198.51.100.58)"), "198.51.100.58");
    // A quote still open at the end leaves no well-formed last element, so nullopt even though for
    // is present.
    EXPECT_EQ(ClientAddress::lastForwardedFor(R"(for=198.51.100.58;by="x)"), std::nullopt);
    EXPECT_EQ(ClientAddress::lastForwardedFor(R"(for="x1)"), std::nullopt);
}

} // namespace client_address_test
} // namespace
