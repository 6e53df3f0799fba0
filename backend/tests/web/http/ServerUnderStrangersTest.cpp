// The service's HTTP server against clients without a login that try to hold it: 40 connections from one
// address, or 8 connections from each of 8 addresses, in several forms. The machine itself and a logged-in
// operator are answered all along, and an open WebSocket stays; once the hostile connections are gone, the
// strangers' address is answered again. The strangers are loopback addresses other than 127.0.0.1, which
// are told to count as other machines'.
#include "web/http/ConnectionLimits.h"
#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "web/LogLimiter.h"

#include "support/HostileHttpClient.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/WsPing.h"
#include "support/UiPasswordFile.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace server_under_strangers_test {
using namespace vantorel;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawReply;
using vantorel::test::RawRequest;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::answersPing;
using Clock = std::chrono::steady_clock;

namespace {

// Far beyond what an answer takes, far below the time a held worker would make it wait.
const Poco::Timespan kAnswerBound(2, 0);
const std::string kPassword = "operator password";
const std::string kOperatorAddress = "127.0.0.10";

using Form = vantorel::test::HostileForm;

struct Layout {
    const char* what;
    int addresses;
    int perAddress;
};
const Layout kLayouts[] = {{"40 connections from one address", 1, 40}, {"8 addresses at 8 each", 8, 8}};

std::string strangerAddress(int index) { return "127.0.0." + std::to_string(2 + index); }

Poco::Net::StreamSocket connectFrom(const std::string& source, unsigned short port) {
    return vantorel::test::connectFrom(source, "127.0.0.1", port);
}

class ServerUnderStrangersTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), kPassword);
        ASSERT_TRUE(UiAuth::hasPassword());
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(true);
        server_ = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           folder_.file("vantorel.cfg"));
        server_->start();
    }
    void TearDown() override {
        registry_.setStopping();
        server_->stopAccepting();
        registry_.closeAll();
        server_->waitForHandlers(5000);
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(false);
        UiAuth::resetForTesting();
    }

    unsigned short port() const { return server_->boundPort(); }

    // One request on a new connection from `source`, answered within kAnswerBound or status 0.
    RawReply ask(const std::string& source, RawRequest request) {
        try {
            Poco::Net::StreamSocket socket = connectFrom(source, port());
            socket.setReceiveTimeout(kAnswerBound);
            socket.setSendTimeout(kAnswerBound);
            std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port()) + "\r\nConnection: close\r\n";
            for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
            text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
            socket.sendBytes(text.data(), static_cast<int>(text.size()));
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            RawReply reply;
            reply.status = static_cast<int>(response.getStatus());
            std::getline(in, reply.body);
            for (auto it = response.find("Set-Cookie"); it != response.end() && it->first == "Set-Cookie"; ++it) {
                reply.setCookies.push_back(it->second);
            }
            return reply;
        } catch (const Poco::Exception&) {
            return RawReply{};
        }
    }

    static RawRequest get(const std::string& target, const std::string& cookie = {}) {
        RawRequest request;
        request.target = target;
        if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
        return request;
    }

    // A browser of this machine with its WebSocket open, as the page keeps it.
    std::unique_ptr<Poco::Net::WebSocket> openWebSocket() {
        return vantorel::test::openWebSocket("127.0.0.1", port(), kAnswerBound);
    }


    // What an operator does while the strangers are at it: the machine itself loads the page, logs in and
    // asks who it is, a browser of another address with a live session asks too, and both WebSockets,
    // the one opened before and one opened now, answer.
    void operatorIsServedThroughout(Poco::Net::WebSocket& openedBefore, const std::string& operatorCookie) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            EXPECT_EQ(ask("127.0.0.1", get("/api/me")).status, 200);
            EXPECT_EQ(ask(kOperatorAddress, get("/api/me", operatorCookie)).status, 200);
            EXPECT_TRUE(answersPing(openedBefore));
        }
        EXPECT_EQ(ask("127.0.0.1", get("/")).status, 200);
        RawRequest login;
        login.method = "POST";
        login.target = "/api/login";
        login.headers.emplace_back("Content-Type", "application/json");
        login.body = R"({"password":")" + kPassword + R"("})";
        const RawReply loggedIn = ask("127.0.0.1", login);
        EXPECT_EQ(loggedIn.status, 200) << loggedIn.body;
        EXPECT_FALSE(loggedIn.setCookies.empty());
        try {
            auto openedNow = openWebSocket();
            EXPECT_TRUE(answersPing(*openedNow));
            openedNow->shutdown();
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << "no WebSocket while strangers are at it: " << e.displayText();
        }
    }

    // A browser of another address logs in before the strangers come, so its address is an operator's.
    std::string operatorSession() {
        const std::string token = UiAuth::createSession();
        const std::string cookie = std::string(UiAuth::kCookieName) + "=" + token;
        EXPECT_EQ(ask(kOperatorAddress, get("/api/me", cookie)).status, 200);
        return cookie;
    }

    void runForm(Form form) {
        const std::string operatorCookie = operatorSession();
        auto ws = openWebSocket();
        ASSERT_TRUE(answersPing(*ws));
        for (const Layout& layout : kLayouts) {
            SCOPED_TRACE(layout.what);
            std::vector<std::unique_ptr<vantorel::test::HostileHttpClient>> strangers;
            for (int a = 0; a < layout.addresses; ++a) {
                for (int i = 0; i < layout.perAddress; ++i) {
                    strangers.push_back(std::make_unique<vantorel::test::HostileHttpClient>(form, strangerAddress(a),
                                                                                            "127.0.0.1", port()));
                }
            }
            // The strangers hold all they may before the operator is tried. The upgrade form is cut as soon
            // as its line is too long, and the pipelined one once its requests are answered, so those hold
            // less, and only now and then.
            int held = layout.addresses * std::min(layout.perAddress, server_->bounds().perAddress);
            // Logins whose bodies never come hold a share of their own, the oldest giving way to the next.
            if (form == Form::slowChunkLine) held = std::min(held, server_->limits()->readingLoginsBound());
            const bool holdsOn = form == Form::slowChunkLine || form == Form::keptAlive ||
                                 form == Form::lineFeedSlowChunkLine || form == Form::pipelinedPartialHead;
            const int awaited = holdsOn ? held : 1;
            const auto until = Clock::now() + std::chrono::seconds(20);
            while (server_->limits()->strangerConnections() < awaited && Clock::now() < until) {
                std::this_thread::yield();
            }
            ASSERT_GE(server_->limits()->strangerConnections(), awaited) << "the strangers never got in";

            operatorIsServedThroughout(*ws, operatorCookie);

            // Gone: a stranger's new connection is served again.
            for (auto& stranger : strangers) stranger->stop();
            strangers.clear();
            for (int a = 0; a < layout.addresses; ++a) {
                int status = 0;
                const auto bound = Clock::now() + std::chrono::seconds(20);
                while (status != 200 && Clock::now() < bound) status = ask(strangerAddress(a), get("/api/me")).status;
                EXPECT_EQ(status, 200) << strangerAddress(a) << " not answered after its hostile connections went";
            }
        }
        ws->shutdown();
    }

    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
};

} // namespace

TEST_F(ServerUnderStrangersTest, ChunkSizeLinesGrowingAByteASecond) { runForm(Form::slowChunkLine); }

TEST_F(ServerUnderStrangersTest, ChunkSizeLinesGrowingAsFastAsTakenBehindAnUpgrade) {
    runForm(Form::upgradeChunkLine);
}

TEST_F(ServerUnderStrangersTest, PipelinedRequestsWhoseRepliesAreNeverRead) { runForm(Form::pipelinedUnread); }

TEST_F(ServerUnderStrangersTest, KeptAliveConnectionsAskingEverySevenSeconds) { runForm(Form::keptAlive); }

TEST_F(ServerUnderStrangersTest, ChunkSizeLinesGrowingAByteASecondBehindALineFeed) {
    runForm(Form::lineFeedSlowChunkLine);
}

TEST_F(ServerUnderStrangersTest, ChunkSizeLinesGrowingAsFastAsTakenBehindALineFeedAndAnUpgrade) {
    runForm(Form::lineFeedUpgradeChunkLine);
}

TEST_F(ServerUnderStrangersTest, HeadsBegunInTheBytesOfThePreviousRequest) { runForm(Form::pipelinedPartialHead); }

TEST_F(ServerUnderStrangersTest, AStrangersNewcomerBeyondItsAddresssShareIsServedInThePlaceOfItsQuietestConnection) {
    LogLimiter::instance().resetForTesting();
    ScopedLogTap log({"vantorel.http"});
    std::vector<Poco::Net::StreamSocket> held;
    const int perAddress = server_->bounds().perAddress;
    for (int i = 0; i < perAddress; ++i) held.push_back(connectFrom("127.0.0.2", port()));
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (server_->limits()->strangerConnections() < perAddress && Clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(server_->limits()->strangerConnections(), perAddress);
    // They were all accepted by now, so they are silent past their grace once it has run from here: none
    // within it gives way to a newcomer of its own address, which may be an operator's on its way.
    std::this_thread::sleep_until(Clock::now() + server_->bounds().newcomerGrace);
    // Served at once, as often as it comes, each time in the place of the one quiet longest.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(ask("127.0.0.2", get("/api/me")).status, 200) << attempt;
        held[static_cast<std::size_t>(attempt)].setReceiveTimeout(kAnswerBound);
        char byte = 0;
        int got = -1;
        try {
            got = held[static_cast<std::size_t>(attempt)].receiveBytes(&byte, 1);
        } catch (const Poco::Exception&) {
            got = 0; // reset: closed all the same
        }
        EXPECT_EQ(got, 0) << "connection " << attempt << " was not closed";
    }
    EXPECT_LE(server_->limits()->strangerConnections(), perAddress);
    EXPECT_EQ(log->count("refused a connection from 127.0.0.2: it holds 6 connections already without a login",
                         Poco::Message::PRIO_WARNING),
              0)
        << log->dump();
    // Another stranger's address is not held up by this one.
    EXPECT_EQ(ask("127.0.0.3", get("/api/me")).status, 200);
}

TEST_F(ServerUnderStrangersTest, StrangersHoldingTheirShareWithRequestsOfTheirOwnLeaveAnotherAddressItsLogin) {
    // 6, 6 and 4 connections from three addresses, each asking every 400 ms: every one of them within every
    // bound, and each reconnecting at once when closed.
    std::vector<std::unique_ptr<vantorel::test::HostileHttpClient>> strangers;
    for (const auto& [address, count] : {std::pair<const char*, int>{"127.0.0.2", 6}, {"127.0.0.3", 6},
                                         {"127.0.0.4", 4}}) {
        for (int i = 0; i < count; ++i) {
            strangers.push_back(std::make_unique<vantorel::test::HostileHttpClient>(Form::keptAliveBusy, address,
                                                                                    "127.0.0.1", port()));
        }
    }
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (server_->limits()->strangerConnections() < 16 && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(server_->limits()->strangerConnections(), 16) << "the strangers never got in";

    // Twelve logins from a fourth address, each answered within kAnswerBound.
    RawRequest login;
    login.method = "POST";
    login.target = "/api/login";
    login.body = R"({"password":")" + kPassword + R"("})";
    std::string cookie;
    for (int i = 0; i < 12; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250)); // the operator's pace
        const RawReply reply = ask("127.0.0.5", login);
        EXPECT_EQ(reply.status, 200) << "login " << i << ": " << reply.body;
        if (!reply.setCookies.empty()) cookie = reply.setCookies.front().substr(0, reply.setCookies.front().find(';'));
    }
    // The browser that logged in, moved to a new address (another network, a new lease): its live session
    // is answered there too.
    ASSERT_FALSE(cookie.empty());
    const RawReply moved = ask("127.0.0.6", get("/api/status", cookie));
    EXPECT_EQ(moved.status, 200) << moved.body;
    // The strangers never held more than their addresses may, and were served all along.
    EXPECT_LE(server_->limits()->strangerConnections(), 16);
    int replies = 0;
    for (const auto& stranger : strangers) replies += stranger->replies();
    EXPECT_GT(replies, 2 * static_cast<int>(strangers.size()));
}

TEST_F(ServerUnderStrangersTest, AProxysConnectionsAreTheirClientsAndKeepThatClientsBound) {
    // A reverse proxy on this machine keeps a connection open per request of one client; each is let in as
    // the machine itself's and moves to the client's place at its first request, within that client's six.
    std::vector<std::unique_ptr<RawHttpConnection>> proxied;
    std::vector<int> statuses;
    const int perAddress = server_->bounds().perAddress;
    for (int i = 0; i <= perAddress; ++i) {
        proxied.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
        RawRequest request = get("/api/me");
        request.headers.emplace_back("X-Forwarded-For", "198.51.100.7");
        statuses.push_back(proxied.back()->exchange(request).status);
    }
    // The seventh takes the place of the client's connection quiet longest, which the server closes.
    for (int i = 0; i <= perAddress; ++i) EXPECT_EQ(statuses[i], 200) << i;
    proxied.front()->socket().setReceiveTimeout(kAnswerBound);
    EXPECT_TRUE(proxied.front()->closedByServer());
    EXPECT_EQ(server_->limits()->strangerConnections(), perAddress);
    // Another client behind the same proxy, and the machine itself, are served beside them.
    RawRequest other = get("/api/me");
    other.headers.emplace_back("X-Forwarded-For", "198.51.100.8");
    EXPECT_EQ(ask("127.0.0.1", other).status, 200);
    EXPECT_EQ(ask("127.0.0.1", get("/api/status")).status, 200);
}

} // namespace server_under_strangers_test
} // namespace
