// The service's HTTP server on a loopback port keeps every request within its budget through a real
// connection, whatever its bytes: a chunk-size line, a body with a length on a route that needs a
// session, a head behind line feeds or begun in the bytes of the previous request, from a stranger, a
// logged-in browser and the machine itself alike, each cut when its time is up and not before (a body that
// nobody reads, or a login's, has the 2 s a small body gets); the bytes read for one request are bounded;
// an open WebSocket is no request and stays. With the real budget, the machine itself and a logged-in
// browser are answered within 2 s all the while slow bodies run it out. The strangers are loopback
// addresses other than 127.0.0.1, which are told to count as other machines'.
#include "web/http/Handlers.h"
#include "web/http/RequestBudget.h"
#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/HostileHttpClient.h"
#include "support/Peers.h"
#include "support/WsPing.h"
#include "support/UiPasswordFile.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace server_request_budget_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;
using vantorel::test::answersPing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Far beyond what an answer takes, far below the time a held worker would make it wait.
const Poco::Timespan kAnswerBound(2, 0);
const std::string kPassword = "operator password";
const std::string kMachineItself = "127.0.0.1";
const std::string kOperatorAddress = "127.0.0.10";

// One connection that sends `opening`, then `trickle` every `pace` (nothing when it is empty), and reads
// whatever the server sends, until the server ends the connection or `bound` has passed since it was
// opened. The pace is the client's own, not a wait for anything.
class TrickleClient {
public:
    TrickleClient(const std::string& source, unsigned short port, std::string opening, std::string trickle,
                  milliseconds pace, seconds bound)
        : opening_(std::move(opening)), trickle_(std::move(trickle)), pace_(pace), bound_(bound),
          socket_(vantorel::test::connectFrom(source, kMachineItself, port)), connectedAt_(Clock::now()),
          thread_([this] { run(); }) {}
    ~TrickleClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    TrickleClient(const TrickleClient&) = delete;
    TrickleClient& operator=(const TrickleClient&) = delete;

    // Waits until the client is done; how long after `from` the server ended the connection, or nothing
    // when it did not within the bound.
    std::optional<Clock::duration> endedAfter(bool fromFirstReply) {
        thread_.join();
        if (!endedAt_) return std::nullopt;
        const Clock::time_point from = fromFirstReply && firstReplyAt_ ? *firstReplyAt_ : connectedAt_;
        return *endedAt_ - from;
    }
    // Whether the server has ended the connection, waiting for that at most `wait`.
    bool endsWithin(milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        end_.wait_for(lock, wait, [this] { return done_; });
        return done_ && endedAt_.has_value();
    }
    const std::string& received() const { return received_; }

private:
    void run() {
        std::optional<Clock::time_point> ended;
        try {
            sendAll(opening_);
            auto nextByte = Clock::now() + pace_;
            while (!stop_ && Clock::now() < connectedAt_ + bound_) {
                const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(nextByte - Clock::now());
                if (socket_.poll(Poco::Timespan(std::max<long long>(wait.count(), 0)), Poco::Net::Socket::SELECT_READ)) {
                    char buffer[4096];
                    const int got = socket_.receiveBytes(buffer, sizeof buffer);
                    if (got <= 0) break;
                    if (!firstReplyAt_) firstReplyAt_ = Clock::now();
                    received_.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (!trickle_.empty()) sendAll(trickle_);
                nextByte += pace_;
            }
            if (!stop_ && Clock::now() < connectedAt_ + bound_) ended = Clock::now();
        } catch (const Poco::Exception&) {
            ended = Clock::now(); // reset, or a send into a connection the server shut down
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            endedAt_ = ended;
            done_ = true;
        }
        end_.notify_all();
    }
    void sendAll(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            at += static_cast<std::size_t>(socket_.sendBytes(text.data() + at, static_cast<int>(text.size() - at)));
        }
    }

    const std::string opening_;
    const std::string trickle_;
    const milliseconds pace_;
    const seconds bound_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable end_;
    bool done_ = false;
    Poco::Net::StreamSocket socket_;
    const Clock::time_point connectedAt_;
    std::optional<Clock::time_point> firstReplyAt_;
    std::optional<Clock::time_point> endedAt_;
    std::string received_;
    std::thread thread_;
};

std::string shown(Clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(duration).count() / 1000.0) + " s";
}

class ServerRequestBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), kPassword);
        ASSERT_TRUE(UiAuth::hasPassword());
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(true);
        server_ = std::make_unique<Server>(kMachineItself, 0, 32, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           folder_.file("vantorel.cfg"));
        server_->start();
        cookie_ = std::string(UiAuth::kCookieName) + "=" + UiAuth::createSession();
    }
    void TearDown() override {
        registry_.setStopping();
        server_->stopAccepting();
        registry_.closeAll();
        server_->waitForHandlers(5000);
        RequestBudget::resetLimitsForTesting();
        UiAuth::countOtherLoopbackAddressesAsRemoteForTesting(false);
        UiAuth::resetForTesting();
    }

    unsigned short port() const { return server_->boundPort(); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

    // A body with a length on a route that needs a session, its first byte sent with the head.
    std::string sessionRouteBodyHead(const std::string& cookie, std::size_t length) const {
        return "POST /api/config HTTP/1.1\r\n" + host() + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{";
    }

    // GET /api/me on a new connection from `source`; its status, or 0 when not answered within kAnswerBound.
    int askWhoAmI(const std::string& source, const std::string& cookie = {}) {
        try {
            Poco::Net::StreamSocket socket = vantorel::test::connectFrom(source, kMachineItself, port());
            socket.setReceiveTimeout(kAnswerBound);
            socket.setSendTimeout(kAnswerBound);
            const std::string text = "GET /api/me HTTP/1.1\r\n" + host() + "Connection: close\r\n" +
                                     (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
            socket.sendBytes(text.data(), static_cast<int>(text.size()));
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            return static_cast<int>(response.getStatus());
        } catch (const Poco::Exception&) {
            return 0;
        }
    }

    // A browser of this machine with its WebSocket open, as the page keeps it.
    std::unique_ptr<Poco::Net::WebSocket> openWebSocket() {
        return vantorel::test::openWebSocket(kMachineItself, port(), kAnswerBound);
    }


    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
    std::string cookie_;
};

} // namespace

TEST_F(ServerRequestBudgetTest, EveryRequestIsCutWhenItsTimeIsUpWhateverItsBytesAndWhoeverSendsThem) {
    const milliseconds headTime(2000);
    const milliseconds requestTime(5000);
    RequestBudget::setLimitsForTesting({headTime, requestTime, RequestBudget::kLimits.maxBytes});
    auto ws = openWebSocket();
    ASSERT_TRUE(answersPing(*ws));
    ASSERT_EQ(askWhoAmI(kOperatorAddress, cookie_), 200); // the logged-in browser's address is an operator's

    const std::string getMe = "GET /api/me HTTP/1.1\r\n" + host() + "\r\n";
    // A login's body, and a body nobody reads, arrive within this or are answered without it.
    const milliseconds smallBodyTime(kDiscardBodyMilliseconds);
    struct Case {
        const char* what;
        std::string source;
        std::string opening;
        std::string trickle; // sent every 250 ms; nothing when empty
        bool fromFirstReply; // the budget runs from the first read after the previous request was answered
        milliseconds limit;
    };
    const Case cases[] = {
        {"a chunk-size line after a login's head, from a stranger", "127.0.0.2",
         "POST /api/login HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n1;", "e", false, smallBodyTime},
        {"the same behind a line feed, with the method 0, from a stranger", "127.0.0.3",
         "\n0 /api/me HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n1;", "e", false, smallBodyTime},
        {"a body with a length on a route that needs a session, from the machine itself", kMachineItself,
         sessionRouteBodyHead("", 1000), " ", false, requestTime},
        {"the same from a logged-in browser", kOperatorAddress, sessionRouteBodyHead(cookie_, 1000), " ", false,
         requestTime},
        {"the same as the second request of a kept-alive connection", kMachineItself,
         getMe + sessionRouteBodyHead("", 1000), " ", true, requestTime},
        {"a head begun in the bytes of the previous request, then nothing", "127.0.0.4",
         getMe + "GET /api/me HTTP/1.1\r\nX-A: ", "", true, headTime},
        // The library skips line feeds before the request line for as long as they come.
        {"line feeds without end before the request line", "127.0.0.5", "\n", "\n", false, headTime},
    };
    std::vector<std::unique_ptr<TrickleClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<TrickleClient>(c.source, port(), c.opening, c.trickle, milliseconds(250),
                                                          seconds(15)));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto ended = clients[i]->endedAfter(c.fromFirstReply);
        if (!ended) {
            ADD_FAILURE() << "still open 15 s after it began";
            continue;
        }
        // The server's time for it starts at its accept, or once the previous reply is sent: at or after
        // this client saw the connection open or the reply come (less the client's own wake-up).
        EXPECT_GE(*ended, c.limit - milliseconds(300)) << "cut after " << shown(*ended);
        EXPECT_LE(*ended, c.limit + seconds(5)) << "cut after " << shown(*ended);
        if (c.fromFirstReply) {
            EXPECT_EQ(clients[i]->received().rfind("HTTP/1.1 200", 0), 0u) << "the first request was not answered";
        }
    }
    // Long past every request's time, the WebSocket is still there.
    EXPECT_TRUE(answersPing(*ws));
    ws->shutdown();
}

TEST_F(ServerRequestBudgetTest, NoMoreThanTheBoundIsReadForOneRequest) {
    constexpr std::size_t kBound = 256 * 1024;
    RequestBudget::setLimitsForTesting({RequestBudget::kLimits.headTime, RequestBudget::kLimits.requestTime, kBound});
    struct Case {
        const char* what;
        std::size_t bodyBytes;
        bool answered;
    };
    const Case cases[] = {
        {"a body within the bound", 200 * 1024, true},
        {"a body of four times the bound, sent as fast as it is taken", 4 * kBound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poco::Net::StreamSocket socket = vantorel::test::connectFrom(kMachineItself, kMachineItself, port());
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        socket.setSendTimeout(Poco::Timespan(10, 0));
        const std::string body = R"({"k":")" + std::string(c.bodyBytes - 8, 'v') + R"("})";
        const std::string request = "POST /api/config HTTP/1.1\r\n" + host() +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        int status = 0;
        try {
            for (std::size_t at = 0; at < request.size();) {
                at += static_cast<std::size_t>(
                    socket.sendBytes(request.data() + at, static_cast<int>(std::min<std::size_t>(request.size() - at, 65536))));
            }
            Poco::Net::SocketInputStream in(socket);
            Poco::Net::HTTPResponse response;
            response.read(in);
            status = static_cast<int>(response.getStatus());
        } catch (const Poco::Exception&) {
            // Reset: the server stopped reading and shut the connection.
        }
        if (c.answered) {
            EXPECT_EQ(status, 200);
        } else {
            EXPECT_NE(status, 200);
            char byte;
            bool closed = false;
            try {
                while (socket.receiveBytes(&byte, 1) > 0) {
                }
                closed = true;
            } catch (const Poco::TimeoutException&) {
            } catch (const Poco::Exception&) {
                closed = true;
            }
            EXPECT_TRUE(closed) << "the connection was kept";
        }
    }
}

TEST_F(ServerRequestBudgetTest, TheMachineItselfAndALoggedInBrowserAreAnsweredWithin2sWhileSlowBodiesRunOutTheirTime) {
    auto ws = openWebSocket();
    ASSERT_TRUE(answersPing(*ws));
    ASSERT_EQ(askWhoAmI(kOperatorAddress, cookie_), 200);
    // Six connections each from the machine itself and from the logged-in browser's address: bodies with a
    // length on a route that needs a session, a byte every 5 s.
    const milliseconds requestTime = RequestBudget::kLimits.requestTime;
    std::vector<std::unique_ptr<TrickleClient>> slow;
    for (int i = 0; i < 6; ++i) {
        for (const auto& [source, cookie] : {std::pair{kMachineItself, std::string()}, std::pair{kOperatorAddress, cookie_}}) {
            slow.push_back(std::make_unique<TrickleClient>(source, port(), sessionRouteBodyHead(cookie, 1000), " ",
                                                           seconds(5), seconds(60)));
        }
    }
    // Throughout, until the server has ended every one of them: a round, then the next once one of them
    // ends or half a second has passed.
    const auto until = Clock::now() + seconds(60);
    int rounds = 0;
    bool allEnded = false;
    while (!allEnded && Clock::now() < until) {
        SCOPED_TRACE("round " + std::to_string(rounds++));
        EXPECT_EQ(askWhoAmI(kMachineItself), 200);
        EXPECT_EQ(askWhoAmI(kOperatorAddress, cookie_), 200);
        EXPECT_TRUE(answersPing(*ws));
        allEnded = true;
        for (const auto& client : slow) {
            if (client->endsWithin(milliseconds(0))) continue;
            allEnded = false;
            client->endsWithin(milliseconds(500));
            break;
        }
    }
    EXPECT_TRUE(allEnded) << "slow bodies still open after 60 s";
    EXPECT_GT(rounds, 10);
    for (std::size_t i = 0; i < slow.size(); ++i) {
        const auto ended = slow[i]->endedAfter(false);
        if (!ended) {
            ADD_FAILURE() << "slow body " << i << " still open";
            continue;
        }
        EXPECT_GE(*ended, requestTime - milliseconds(300)) << "slow body " << i << " cut after " << shown(*ended);
        EXPECT_LE(*ended, requestTime + seconds(10)) << "slow body " << i << " cut after " << shown(*ended);
    }
    ws->shutdown();
}

} // namespace server_request_budget_test
} // namespace
