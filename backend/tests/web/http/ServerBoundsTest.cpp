// What the service's HTTP server lets connections hold, in descriptors: an address 6 strangers' connections,
// a newcomer beyond them taking the place of the one quiet longest, and 12 that showed a live session;
// when every connection the server holds at once is taken, a newcomer takes the place of a stranger's
// connection that holds nothing, and a place nobody can give up is refused; a refusal is answered 503 at once
// and logged once per window for each address and reason, also under a flood from many addresses; and 300
// idle connections of the machine itself keep nothing from its next request. The other machines are
// loopback addresses other than 127.0.0.1, which are told to count as other machines'.
#include "web/http/ConnectionLimits.h"
#include "web/http/Server.h"
#include "web/LogLimiter.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/BoundedWait.h"
#include "support/HostileHttpClient.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/UiPasswordFile.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace server_bounds_test {
using namespace vantorel;
using vantorel::test::connectFrom;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::waitBounded;

namespace {

const Poco::Timespan kAnswerBound(2, 0);
const std::string kPassword = "operator password";

class ServerBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), kPassword);
        ASSERT_TRUE(UiAuth::hasPassword());
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(true);
    }
    void TearDown() override {
        idle_.clear();
        if (server_) {
            registry_.setStopping();
            server_->stopAccepting();
            registry_.closeAll();
            server_->waitForHandlers(5000);
        }
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(false);
        UiAuth::setClockForTesting(nullptr);
        LogLimiter::setClockForTesting({});
        UiAuth::resetForTesting();
    }

    void startServer(ConnectionLimits::Bounds bounds = {}) {
        server_ = std::make_unique<Server>("127.0.0.1", 0, 8, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           folder_.file("vantorel.cfg"), bounds);
        server_->start();
    }

    unsigned short port() const { return server_->boundPort(); }
    const ConnectionLimits& limits() const { return *server_->limits(); }

    // GET /api/me on an open connection, kept alive; the status, or 0 when no answer came within the bound.
    int askOn(Poco::Net::StreamSocket& socket, const std::string& cookie) {
        try {
            socket.setReceiveTimeout(kAnswerBound);
            const std::string text = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                     "\r\nCookie: " + cookie + "\r\n\r\n";
            socket.sendBytes(text.data(), static_cast<int>(text.size()));
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            // The body is read away with the reply's length.
            std::string body(static_cast<std::size_t>(response.getContentLength()), '\0');
            in.read(body.data(), static_cast<std::streamsize>(body.size()));
            return static_cast<int>(response.getStatus());
        } catch (const Poco::Exception&) {
            return 0;
        }
    }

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

    // A browser of `source` with a live session asks who it is, so that its address is an operator's.
    std::string logIn(const std::string& source) {
        const std::string cookie = std::string(UiAuth::kCookieName) + "=" + UiAuth::createSession();
        EXPECT_EQ(askMe(source, cookie), 200) << source;
        // Its connection is given back once the server has read the client's end.
        EXPECT_TRUE(waitBounded([&] { return limits().connectionsOf(source) == 0; }));
        return cookie;
    }

    // A connection from `source` that is refused: answered 503 at once and closed.
    bool refused(const std::string& source) {
        try {
            Poco::Net::StreamSocket socket = connectFrom(source, "127.0.0.1", port());
            socket.setReceiveTimeout(kAnswerBound);
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            return response.getStatus() == Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE &&
                   response.get("Connection", "") == "close";
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    // Connections from `source` (another machine's address) that send nothing, held open by the test, once
    // the server counts them.
    void holdIdle(const std::string& source, int count) {
        const int before = limits().connectionsOf(source);
        for (int i = 0; i < count; ++i) idle_.push_back(connectFrom(source, "127.0.0.1", port()));
        ASSERT_TRUE(waitBounded([&] { return limits().connectionsOf(source) >= before + count; }))
            << "held " << limits().connectionsOf(source) - before << " of " << count;
    }
    // The same from the machine itself, which is not counted per address.
    void holdIdleOfTheMachineItself(int count) {
        const int others = limits().openConnections();
        for (int i = 0; i < count; ++i) idle_.push_back(connectFrom("127.0.0.1", "127.0.0.1", port()));
        ASSERT_TRUE(waitBounded([&] { return limits().openConnections() >= others + count; }))
            << "held " << limits().openConnections() - others << " of " << count;
    }

    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
    std::vector<Poco::Net::StreamSocket> idle_;
};

} // namespace

TEST_F(ServerBoundsTest, AnAddressHoldsTwelveWithALiveSessionAndSixOfStrangersWhoseNewcomerTakesTheQuietestPlace) {
    ScopedLogTap log({"vantorel.http"});
    startServer();
    const int perAddress = server_->bounds().perAddress;
    const std::string address = "127.0.0.40";
    const std::string cookie = std::string(UiAuth::kCookieName) + "=" + UiAuth::createSession();
    // Twelve kept-alive connections whose first request carried the live session's cookie.
    for (int i = 0; i < 2 * perAddress; ++i) {
        SCOPED_TRACE(i);
        idle_.push_back(connectFrom(address, "127.0.0.1", port()));
        ASSERT_EQ(askOn(idle_.back(), cookie), 200);
    }
    ASSERT_TRUE(waitBounded([&] { return limits().connectionsOf(address) == 2 * perAddress; }));
    EXPECT_EQ(askMe(address, cookie), 503);
    EXPECT_EQ(log->count("refused a connection from 127.0.0.40: it holds 12 connections already, the most for an "
                         "address with a login",
                         Poco::Message::PRIO_WARNING),
              1)
        << log->dump();
    // Strangers at the same address have their own six; a seventh takes the place of the one quiet longest,
    // which the server closes, and is served.
    const std::size_t firstStranger = idle_.size();
    holdIdle(address, perAddress);
    EXPECT_EQ(limits().strangerConnections(), perAddress);
    // Accepted by now, they are silent past their grace once it has run from here: none within it gives
    // way to a newcomer of its own address, which may be an operator's on its way.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + limits().bounds().newcomerGrace);
    EXPECT_EQ(askMe(address), 200);
    idle_[firstStranger].setReceiveTimeout(kAnswerBound);
    char byte = 0;
    int got = -1;
    try {
        got = idle_[firstStranger].receiveBytes(&byte, 1);
    } catch (const Poco::Exception&) {
        got = 0; // reset: closed all the same
    }
    EXPECT_EQ(got, 0) << "the stranger's connection quiet longest was not closed";
    EXPECT_LE(limits().strangerConnections(), perAddress);
    EXPECT_EQ(log->count("refused a connection from 127.0.0.40: it holds 6 connections already without a login",
                         Poco::Message::PRIO_WARNING),
              0)
        << log->dump();
    // Another address is not held up by this one.
    EXPECT_EQ(askMe("127.0.0.41"), 200);
}

TEST_F(ServerBoundsTest, WhenEveryPlaceIsTakenTheMachineItselfAndAnOperatorTakeTheirsFromAStrangerThatHoldsNothing) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = 8;
    startServer(bounds);
    const std::string operatorCookie = logIn("127.0.0.10");
    holdIdle("127.0.0.2", 4);
    holdIdle("127.0.0.3", 4);
    ASSERT_TRUE(waitBounded([&] { return limits().openConnections() == 8; })) << limits().openConnections();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(askMe("127.0.0.1"), 200);
        EXPECT_EQ(askMe("127.0.0.10", operatorCookie), 200);
    }
    EXPECT_LE(limits().openConnections(), 8);
    // The place the machine itself took was a stranger's.
    EXPECT_LE(limits().strangerConnections(), 7);
    // A stranger's newcomer takes one too, whatever the address of the one quiet longest holds.
    EXPECT_EQ(askMe("127.0.0.20"), 200);
}

TEST_F(ServerBoundsTest, RefusedLinesNameTheAddressTheyCountAndAFloodFromManyAddressesWritesFew) {
    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    LogLimiter::setClockForTesting([&clock] { return std::chrono::nanoseconds(clock.load()); });
    ConnectionLimits::Bounds bounds;
    bounds.connections = 4;
    startServer(bounds);
    ScopedLogTap log({"vantorel.http"});
    // Every place is the machine itself's: every other address is refused while they stay open.
    holdIdleOfTheMachineItself(4);

    const std::string why = ": the 4 connections the service holds at once are taken, none by a stranger that could "
                            "give way";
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

    // A flood from 300 addresses, twice over within the window: a line for each address the table holds and
    // one for the rest, none of them with a count it does not own.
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

TEST_F(ServerBoundsTest, ThreeHundredIdleConnectionsOfTheMachineItselfLeaveItsNextRequestAnswered) {
    startServer();
    holdIdleOfTheMachineItself(300);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(askMe("127.0.0.1"), 200) << i;
    EXPECT_GE(limits().openConnections(), 300);
}

} // namespace server_bounds_test
} // namespace
