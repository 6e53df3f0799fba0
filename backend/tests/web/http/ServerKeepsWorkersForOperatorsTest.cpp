// The service's HTTP server, with its 32 workers, keeps workers for the machine itself and for logged-in
// browsers whatever else holds the rest: 16 tabs of the machine itself with strangers beside them, 40
// connections without a cookie from an address that holds a session, addresses with a session and
// strangers together. Each time the machine itself (and a logged-in browser of another address, where
// the case leaves workers for one) is answered within 2 s, and the open WebSockets stay. An address whose
// session expired is a stranger's again, and the lines about refused connections name the address they
// count, even under a flood from many addresses. The other machines are loopback addresses other than
// 127.0.0.1, which the gate is told to count as other machines'.
#include "web/http/ConnectionGate.h"
#include "web/http/Server.h"
#include "web/LogLimiter.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/BoundedWait.h"
#include "support/HostileHttpClient.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/WsTestHarness.h"
#include "support/WsPing.h"
#include "support/UiPasswordFile.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace vantorel;
using vantorel::test::connectFrom;
using vantorel::test::HostileForm;
using vantorel::test::HostileHttpClient;
using vantorel::test::RawReply;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::waitBounded;
using vantorel::test::answersPing;

namespace {

// What an operator may wait for an answer while others hold the rest of the workers.
const Poco::Timespan kAnswerBound(2, 0);
constexpr int kWorkers = 32;
const std::string kPassword = "operator password";

class ServerKeepsWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), kPassword);
        ASSERT_TRUE(UiAuth::hasPassword());
        ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(true);
        server_ = std::make_unique<Server>("127.0.0.1", 0, kWorkers, kWorkers, nullptr, &registry_, nullptr, nullptr,
                                           nullptr, folder_.file("vantorel.cfg"));
        server_->start();
    }
    void TearDown() override {
        strangers_.clear();
        webSockets_.clear();
        registry_.setStopping();
        server_->stopAccepting();
        registry_.closeAll();
        server_->waitForHandlers(5000);
        ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(false);
        UiAuth::setClockForTesting(nullptr);
        LogLimiter::setClockForTesting({});
        UiAuth::resetForTesting();
    }

    unsigned short port() const { return server_->boundPort(); }
    const ConnectionGate& gate() const { return *server_->gate(); }

    // GET /api/me on a new connection from `source`; the status, or 0 when no answer came within the bound.
    int askMe(const std::string& source, const std::string& cookie = {}) {
        try {
            Poco::Net::StreamSocket socket = connectFrom(source, "127.0.0.1", port());
            socket.setReceiveTimeout(kAnswerBound);
            socket.setSendTimeout(kAnswerBound);
            std::string text = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                               "\r\nConnection: close\r\n";
            if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
            text += "\r\n";
            socket.sendBytes(text.data(), static_cast<int>(text.size()));
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            return static_cast<int>(response.getStatus());
        } catch (const Poco::Exception&) {
            return 0;
        }
    }

    // A browser of `source` logs in and asks who it is, so that its address holds a live session.
    std::string logIn(const std::string& source) {
        const std::string cookie = std::string(UiAuth::kCookieName) + "=" + UiAuth::createSession();
        EXPECT_EQ(askMe(source, cookie), 200) << source;
        return cookie;
    }

    // A tab's WebSocket from `source`, as the page keeps it open; kept by the fixture.
    Poco::Net::WebSocket& openWebSocket(const std::string& source, const std::string& cookie = {}) {
        Poco::Net::HTTPClientSession session(connectFrom(source, "127.0.0.1", port()));
        session.setTimeout(Poco::Timespan(20, 0));
        Poco::Net::HTTPRequest upgrade(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        upgrade.setHost("127.0.0.1", port());
        if (!cookie.empty()) upgrade.set("Cookie", cookie);
        Poco::Net::HTTPResponse accepted;
        webSockets_.push_back(std::make_unique<Poco::Net::WebSocket>(session, upgrade, accepted));
        webSockets_.back()->setReceiveTimeout(kAnswerBound);
        return *webSockets_.back();
    }


    void startStrangers(const std::string& source, int count) {
        for (int i = 0; i < count; ++i) {
            strangers_.push_back(
                std::make_unique<HostileHttpClient>(HostileForm::slowChunkLine, source, "127.0.0.1", port()));
        }
    }

    // The machine itself, and the logged-in browser when one is given, are answered round after round, and
    // every open WebSocket answers.
    void operatorsAreServed(const std::string& operatorSource, const std::string& operatorCookie) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            EXPECT_EQ(askMe("127.0.0.1"), 200) << "the machine itself was not answered within 2 s";
            if (!operatorSource.empty()) {
                EXPECT_EQ(askMe(operatorSource, operatorCookie), 200) << "the logged-in browser was not answered";
            }
            for (auto& ws : webSockets_) EXPECT_TRUE(answersPing(*ws)) << "an open WebSocket stopped answering";
            EXPECT_LE(gate().strangerConnections(), gate().strangerShare());
        }
    }

    // A connection from `source` that is refused: answered 503 at once.
    bool refused(const std::string& source) {
        try {
            Poco::Net::StreamSocket socket = connectFrom(source, "127.0.0.1", port());
            socket.setReceiveTimeout(kAnswerBound);
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            return response.getStatus() == Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    // Connections from `source` that send nothing, held open by the test.
    void holdIdle(const std::string& source, int count) {
        for (int i = 0; i < count; ++i) idle_.push_back(connectFrom(source, "127.0.0.1", port()));
    }

    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> webSockets_;
    std::vector<std::unique_ptr<HostileHttpClient>> strangers_;
    std::vector<Poco::Net::StreamSocket> idle_;
};

} // namespace

TEST_F(ServerKeepsWorkersTest, SixteenTabsOfTheMachineItselfWithStrangersBesideThem) {
    const std::string operatorCookie = logIn("127.0.0.10");
    for (int tab = 0; tab < 16; ++tab) openWebSocket("127.0.0.1");
    ASSERT_TRUE(waitBounded([&] { return gate().webSockets() == 16; })) << gate().webSockets();
    // Half of the 16 workers the tabs leave.
    EXPECT_EQ(gate().strangerShare(), 8);

    for (int address = 0; address < 8; ++address) startStrangers("127.0.0." + std::to_string(2 + address), 8);
    ASSERT_TRUE(waitBounded([&] { return gate().strangerConnections() >= 8; }))
        << "the strangers never got in: " << gate().strangerConnections();

    operatorsAreServed("127.0.0.10", operatorCookie);
}

TEST_F(ServerKeepsWorkersTest, FortyConnectionsWithoutACookieFromAnAddressThatHoldsASession) {
    struct Case {
        const char* what;
        int sessionAddresses; // each sends 40 connections without a cookie
        int strangerAddresses; // each sends 40 connections too
        bool otherOperatorServed;
    };
    const Case cases[] = {
        {"one address with a session", 1, 0, true},
        // Together they would take every worker: the last ones are the machine's.
        {"three addresses with a session and three strangers'", 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An operator's browser behind the same address as a stranger, its page's WebSocket open.
        std::vector<std::string> cookies;
        for (int a = 0; a < c.sessionAddresses; ++a) cookies.push_back(logIn("127.0.0." + std::to_string(20 + a)));
        Poco::Net::WebSocket& sharedTab = openWebSocket("127.0.0.20", cookies.front());
        openWebSocket("127.0.0.1");
        const std::string otherOperator = "127.0.0.30";
        const std::string otherCookie = logIn(otherOperator);
        ASSERT_TRUE(waitBounded([&] { return gate().webSockets() == 2; })) << gate().webSockets();

        for (int a = 0; a < c.sessionAddresses; ++a) startStrangers("127.0.0." + std::to_string(20 + a), 40);
        for (int a = 0; a < c.strangerAddresses; ++a) startStrangers("127.0.0." + std::to_string(2 + a), 40);
        const int strangers =
            std::min(c.strangerAddresses * ConnectionGate::kConnectionsPerStranger, gate().strangerShare());
        const int sessionHeld = c.sessionAddresses * ConnectionGate::kConnectionsPerSessionAddress;
        const int expected =
            std::min(2 + sessionHeld + strangers, kWorkers - ConnectionGate::kWorkersKeptForMachineItself);
        ASSERT_TRUE(waitBounded([&] { return gate().openConnections() >= expected; }))
            << "they never got in: " << gate().openConnections() << " of " << expected;
        EXPECT_LE(gate().openConnections(), kWorkers - ConnectionGate::kWorkersKeptForMachineItself);

        operatorsAreServed(c.otherOperatorServed ? otherOperator : std::string(), otherCookie);
        EXPECT_TRUE(answersPing(sharedTab)) << "the WebSocket of the address with the session was cut";

        strangers_.clear();
        for (auto& ws : webSockets_) ws->shutdown();
        webSockets_.clear();
        ASSERT_TRUE(waitBounded([&] { return gate().openConnections() == 0; }))
            << "connections left: " << gate().openConnections();
    }
}

TEST_F(ServerKeepsWorkersTest, AnExpiredSessionsAddressIsAStrangersAgain) {
    std::atomic<std::int64_t> clock{3600LL * 1000000000LL};
    UiAuth::setClockForTesting([&clock] { return clock.load(); });
    ScopedLogTap log({"vantorel.http"});
    const std::string address = "127.0.0.40";
    logIn(address);
    holdIdle(address, ConnectionGate::kConnectionsPerStranger + 2);
    ASSERT_TRUE(waitBounded([&] { return gate().openConnections() == ConnectionGate::kConnectionsPerStranger + 2; }))
        << "an address with a session did not get more than a stranger's: " << gate().openConnections();
    idle_.clear();
    ASSERT_TRUE(waitBounded([&] { return gate().openConnections() == 0; }));

    // Seven days and a second later; nobody has logged in or sent the cookie since.
    clock += UiAuth::kSessionLifetimeSeconds * 1000000000LL + 1000000000LL;
    holdIdle(address, ConnectionGate::kConnectionsPerStranger);
    ASSERT_TRUE(waitBounded([&] { return gate().strangerConnections() == ConnectionGate::kConnectionsPerStranger; }))
        << gate().strangerConnections();
    EXPECT_TRUE(refused(address));
    EXPECT_EQ(log->count("refused a connection from 127.0.0.40: it holds 6 connections already without a login",
                         Poco::Message::PRIO_WARNING),
              1)
        << log->dump();
}

TEST_F(ServerKeepsWorkersTest, RefusedLinesNameTheAddressTheyCountAndAFloodFromManyAddressesWritesFew) {
    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    LogLimiter::setClockForTesting([&clock] { return std::chrono::nanoseconds(clock.load()); });
    ScopedLogTap log({"vantorel.http"});
    // As many tabs of the machine itself as the WebSocket session lets in: every other address is
    // refused, for as long as the tabs stay open.
    const int tabs = kWorkers - ConnectionGate::kWorkersKeptForMachineItself;
    for (int tab = 0; tab < tabs; ++tab) openWebSocket("127.0.0.1");
    ASSERT_TRUE(waitBounded([&] { return gate().webSockets() == tabs; })) << gate().webSockets();

    const std::string why = ": the last workers are kept for this machine itself";
    const auto lineOf = [&](const std::string& address) { return "refused a connection from " + address + why; };
    const auto refuse = [&](const std::string& address, int times) {
        for (int i = 0; i < times; ++i) ASSERT_TRUE(refused(address)) << address;
    };
    // A refusal is counted, and its line written, before its 503 goes out.
    refuse("127.0.1.1", 3);
    refuse("127.0.1.2", 5);
    ASSERT_EQ(log->lines().size(), 2u) << log->dump();
    EXPECT_EQ(log->lines()[0].text, lineOf("127.0.1.1"));
    EXPECT_EQ(log->lines()[1].text, lineOf("127.0.1.2"));
    // After the window each address's line carries its own count, and no other's.
    clock += std::chrono::nanoseconds(LogLimiter::kWindow).count();
    refuse("127.0.1.2", 1);
    refuse("127.0.1.1", 1);
    ASSERT_EQ(log->lines().size(), 4u) << log->dump();
    EXPECT_EQ(log->lines()[2].text, lineOf("127.0.1.2") + " (4 more since the last line)");
    EXPECT_EQ(log->lines()[3].text, lineOf("127.0.1.1") + " (2 more since the last line)");

    // A flood from 300 addresses, twice over within the window: a line for each address the table holds
    // and one for the rest, none of them with a count it does not own.
    ASSERT_EQ(gate().webSockets(), tabs);
    log->clear();
    std::set<std::string> flood;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 300; ++i) {
            const std::string address = "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200);
            flood.insert(address);
            refuse(address, 1);
        }
    }
    const auto lines = log->lines();
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), LogLimiter::kMaxAddressesPerKind + 1) << log->dump();
    std::set<std::string> named;
    for (const auto& line : lines) {
        const std::string prefix = "refused a connection from ";
        ASSERT_EQ(line.text.find(prefix), 0u) << line.text;
        const std::string address = line.text.substr(prefix.size(), line.text.find(':') - prefix.size());
        EXPECT_EQ(line.text, lineOf(address)) << "a line with a count it does not own";
        EXPECT_EQ(flood.count(address), 1u) << line.text;
        EXPECT_TRUE(named.insert(address).second) << "named twice within the window: " << address;
    }
}
