// What a connection may send outside its handlers: request heads of at most 64 KiB and chunk-size lines and
// trailers of at most 64 KiB, followed on the bytes as they arrive from where the HTTP library says a head
// ended; and, through a real server, heads complete within 10 s. First the intake alone, then a real
// server on a loopback port against slow and endless clients.
#include "web/http/RequestIntake.h"

#include "web/http/Server.h"
#include "web/WsClientRegistry.h"

#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawRequest;
using Verdict = RequestIntake::Verdict;
using Clock = std::chrono::steady_clock;

namespace {

std::string chunkedHead() { return "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// A chunk-size line of exactly `bytes` bytes: size 1, ";", an extension of 'e's, CR LF.
std::string sizeLineOf(std::size_t bytes) { return "1;" + std::string(bytes - 4, 'e') + "\r\n"; }

// Feeds `text` in pieces of `piece` bytes; the first verdict that is not pass, or pass.
Verdict feed(RequestIntake& intake, const std::string& text, std::size_t piece = 4096) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const auto verdict = intake.received(text.data() + at, std::min(piece, text.size() - at));
        if (verdict != Verdict::pass) return verdict;
    }
    return Verdict::pass;
}

// The intake of a chunked request whose head and the first body bytes came in one piece.
Verdict chunkedBody(RequestIntake& intake, const std::string& body, std::size_t piece) {
    const std::string head = chunkedHead();
    const std::string first = body.substr(0, std::min(piece, body.size()));
    const auto verdict = feed(intake, head + first, head.size() + first.size());
    if (verdict != Verdict::pass) return verdict;
    const auto read = intake.headRead(true, false, first.size());
    if (read != Verdict::pass) return read;
    return feed(intake, body.substr(first.size()), piece);
}

} // namespace

TEST(RequestIntakeHead, AHeadMayHoldUpTo64KiB) {
    struct Case {
        const char* what;
        std::string head;
        // What came after the head in the same bytes: the start of its body.
        std::size_t bodyBytes;
        Verdict verdict;
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    const auto headOf = [&](std::size_t bytes, const std::string& end) {
        return line + "X: " + std::string(bytes - line.size() - 5 - end.size(), 'v') + "\r\n" + end;
    };
    const Case cases[] = {
        {"exactly 64 KiB", headOf(64 * 1024, "\r\n"), 0, Verdict::pass},
        {"exactly 64 KiB with its body's start in the same bytes", headOf(64 * 1024, "\r\n") + std::string(3000, 'b'),
         3000, Verdict::pass},
        {"one byte more", headOf(64 * 1024 + 1, "\r\n"), 0, Verdict::headTooLarge},
        // The library skips blank lines before the request line, however many: they count as the head's.
        {"blank lines before the request line", std::string(32 * 1024, '\n') + headOf(32 * 1024 + 1, "\r\n"), 0,
         Verdict::headTooLarge},
        // Without its end a head is refused as soon as the library asks for more than 64 KiB of it, however
        // it goes on.
        {"endless", line + "X: " + std::string(200 * 1024, 'v'), 0, Verdict::headTooLarge},
        {"endless short lines", line + [] {
             std::string many;
             for (int i = 0; i < 20000; ++i) many += "X: y\r\n";
             return many;
         }(),
         0, Verdict::headTooLarge},
        {"endless blank lines", std::string(200 * 1024, '\n'), 0, Verdict::headTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
            SCOPED_TRACE(piece);
            RequestIntake intake;
            // The body's start is in the last piece, as the library holds it after the head.
            const std::size_t headBytes = c.head.size() - c.bodyBytes;
            Verdict verdict = feed(intake, c.head.substr(0, headBytes - 1), piece);
            if (verdict == Verdict::pass) verdict = feed(intake, c.head.substr(headBytes - 1), c.bodyBytes + 1);
            if (verdict == Verdict::pass) verdict = intake.headRead(false, false, c.bodyBytes);
            EXPECT_EQ(verdict, c.verdict);
        }
    }
}

TEST(RequestIntakeHead, TheBodyAfterTheHeadAndEveryHandlersReadingAreNotCounted) {
    RequestIntake intake;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
    // The head and the start of the body in one piece, as a socket delivers them.
    EXPECT_EQ(feed(intake, head + std::string(4000, 'b'), 8192), Verdict::pass);
    EXPECT_EQ(intake.headRead(false, false, 4000), Verdict::pass);
    EXPECT_EQ(feed(intake, std::string(196000, 'b')), Verdict::pass);
    EXPECT_FALSE(intake.handlerReturned());
    // The next head on the kept-alive connection starts from nothing.
    EXPECT_EQ(feed(intake, "GET / HTTP/1.1\r\nX: " + std::string(60 * 1024, 'v') + "\r\n\r\n"), Verdict::pass);
}

TEST(RequestIntakeChunks, AChunkSizeLineWithItsExtensionsMayHoldUpTo64KiB) {
    struct Case {
        const char* what;
        std::string body;
        Verdict verdict;
    };
    const std::string end = "x\r\n0\r\n\r\n";
    const Case cases[] = {
        {"exactly 64 KiB", sizeLineOf(64 * 1024) + end, Verdict::pass},
        {"one byte more", sizeLineOf(64 * 1024 + 1) + end, Verdict::chunkLineTooLarge},
        {"endless extension", "1;" + std::string(300 * 1024, 'e'), Verdict::chunkLineTooLarge},
        // White space before the size is read to the same end.
        {"endless blank lines", std::string(300 * 1024, '\n'), Verdict::chunkLineTooLarge},
        {"an endless trailer", "0\r\nX-T: " + std::string(300 * 1024, 't'), Verdict::chunkLineTooLarge},
        {"a trailer within the limit", "0\r\nX-T: " + std::string(60 * 1024, 't') + "\r\n\r\n", Verdict::pass},
        // Chunk data is the handler's, however large and whatever bytes it holds.
        {"large chunks of line-free data",
         "40000\r\n" + std::string(0x40000, 'd') + "\r\n40000;e=1\r\n" + std::string(0x40000, '\n') + "\r\n0\r\n\r\n",
         Verdict::pass},
        {"a size of nine digits", "000000001\r\nx\r\n0\r\n\r\n", Verdict::chunksNotFollowed},
        {"no size at all", ";e\r\nx\r\n0\r\n\r\n", Verdict::chunksNotFollowed},
        {"a size followed by garbage", "1x\r\nx\r\n0\r\n\r\n", Verdict::chunksNotFollowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t(1), std::size_t(4096)}) {
            if (piece == 1 && c.body.size() > 100000) continue; // byte by byte adds nothing there but time
            SCOPED_TRACE(piece);
            RequestIntake intake;
            EXPECT_EQ(chunkedBody(intake, c.body, piece), c.verdict);
        }
    }
}

TEST(RequestIntakeChunks, AChunkedBodyNotReceivedInFullClosesTheConnectionAfterItsHandler) {
    {
        RequestIntake intake;
        ASSERT_EQ(chunkedBody(intake, "5\r\nabc", 4096), Verdict::pass);
        EXPECT_TRUE(intake.handlerReturned());
    }
    {
        RequestIntake intake;
        ASSERT_EQ(chunkedBody(intake, "5\r\nabcde\r\n0\r\n\r\n", 4096), Verdict::pass);
        EXPECT_FALSE(intake.handlerReturned());
        // What followed the body is the next request's head and counts as such.
        EXPECT_EQ(feed(intake, "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'v')), Verdict::headTooLarge);
    }
}

TEST(RequestIntakeChunks, AChunkedHeadThatCameWithAnEarlierRequestCannotBeFollowed) {
    RequestIntake intake;
    // Two requests in one piece: the library reads the second head from what it already holds.
    ASSERT_EQ(feed(intake, "GET / HTTP/1.1\r\n\r\n" + chunkedHead() + "1\r\n"), Verdict::pass);
    ASSERT_EQ(intake.headRead(false, false, chunkedHead().size() + 3), Verdict::pass);
    EXPECT_FALSE(intake.handlerReturned());
    EXPECT_EQ(intake.headRead(true, false, 3), Verdict::chunksNotFollowed);
}

TEST(RequestIntakeChunks, ARequestToLeaveHttpIsLeftAloneAndClosesTheConnectionAfterItsHandler) {
    RequestIntake intake;
    ASSERT_EQ(feed(intake, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), Verdict::pass);
    ASSERT_EQ(intake.headRead(false, true, 0), Verdict::pass);
    // WebSocket frames, as long as they come.
    EXPECT_EQ(feed(intake, std::string(1 << 20, 'w')), Verdict::pass);
    EXPECT_TRUE(intake.handlerReturned());
}

TEST(RequestIntakeChunks, ARequestNamingAnUpgradeThatIsNotTheWebSocketHandshakeHasItsChunksFollowed) {
    const std::string head = "POST /api/login HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
        Verdict verdict;
        bool closesAfterHandler;
    };
    const Case cases[] = {
        {"extensions as fast as they are taken", "1;" + std::string(300 * 1024, 'e'), Verdict::chunkLineTooLarge,
         true},
        {"a complete body", "1;e\r\nx\r\n0\r\n\r\n", Verdict::pass, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestIntake intake;
        ASSERT_EQ(feed(intake, head + c.body.substr(0, 2), head.size() + 2), Verdict::pass);
        // The upgrade is not granted: the router calls it a handshake only for the WebSocket on its route.
        ASSERT_EQ(intake.headRead(true, false, 2), Verdict::pass);
        const Verdict verdict = feed(intake, c.body.substr(2));
        EXPECT_EQ(verdict, c.verdict);
        if (verdict == Verdict::pass) {
            EXPECT_EQ(intake.handlerReturned(), c.closesAfterHandler);
        }
    }
}

namespace {

// The service's HTTP server on a loopback port with the service's 32 workers, no engine behind it.
class LoopbackServer {
public:
    LoopbackServer()
        : server_(std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           "/nonexistent/vantorel.cfg")) {
        server_->start();
    }
    ~LoopbackServer() {
        registry_.setStopping();
        server_->stopAccepting();
        registry_.closeAll();
        server_->waitForHandlers(5000);
    }
    unsigned short port() const { return server_->boundPort(); }

private:
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
};

// A client that sends the start of a request head and then one more byte a second, for as long as the
// server takes them (at most a minute), or, when `silent`, nothing at all. Reports when the server closed
// the connection.
class SlowHeadClient {
public:
    explicit SlowHeadClient(unsigned short port, bool silent = false)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", port)), connectedAt_(Clock::now()) {
        if (silent) return;
        sender_ = std::thread([this] {
            const std::string start = "GET /api/me HTTP/1.1\r\nX-Slow: ";
            try {
                socket_.sendBytes(start.data(), static_cast<int>(start.size()));
                for (int i = 0; i < 60 && !stop_; ++i) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    socket_.sendBytes("v", 1);
                }
            } catch (const Poco::Exception&) {
                // The server closed the connection.
            }
        });
    }
    ~SlowHeadClient() {
        stop_ = true;
        try {
            socket_.shutdown();
        } catch (...) {
        }
        if (sender_.joinable()) sender_.join();
    }

    // Waits until the server has closed the connection, at most until `bound` after the connect; true
    // when it did (its end or a reset was read).
    bool closedWithin(std::chrono::seconds bound) {
        const auto deadline = connectedAt_ + bound;
        char byte;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            try {
                const Poco::Timespan wait(std::max<long long>(left.count(), 0));
                if (!socket_.poll(wait, Poco::Net::Socket::SELECT_READ)) {
                    return false;
                }
                if (socket_.receiveBytes(&byte, 1) <= 0) return true;
            } catch (const Poco::Exception&) {
                return true;
            }
        }
        return false;
    }

private:
    Poco::Net::StreamSocket socket_;
    Clock::time_point connectedAt_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// Writes everything, or stops at the first failure (the server closed the connection); true when all went.
bool sendAll(Poco::Net::StreamSocket& socket, const std::string& text) {
    try {
        for (std::size_t at = 0; at < text.size();) {
            at += static_cast<std::size_t>(
                socket.sendBytes(text.data() + at, static_cast<int>(std::min<std::size_t>(text.size() - at, 65536))));
        }
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Reads until the server closes the connection (bounded by the socket's receive time-out); true when it did.
bool closedAfterAnyReply(Poco::Net::StreamSocket& socket) {
    char buffer[4096];
    try {
        while (socket.receiveBytes(buffer, sizeof buffer) > 0) {
        }
        return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    } catch (const Poco::Exception&) {
        return true; // reset
    }
}

RawRequest getMe() {
    RawRequest request;
    request.target = "/api/me";
    return request;
}

} // namespace

TEST(RequestIntakeServer, AHeadSentAByteASecondIsClosedBy11SecondsWhileAPausedButTimelyOneIsServed) {
    LoopbackServer server;
    SlowHeadClient slow(server.port());
    SlowHeadClient silent(server.port(), true);

    // A head that pauses for two seconds halfway still arrives well within the time.
    RawHttpConnection paused("127.0.0.1", server.port());
    ASSERT_TRUE(sendAll(paused.socket(), "GET /api/me HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(sendAll(paused.socket(), "Host: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(paused.read().status, 200);
    // Kept alive: a second request on it is served too.
    EXPECT_EQ(paused.exchange(getMe()).status, 200);

    EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(11)));
    EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(11)));
}

TEST(RequestIntakeServer, ChunkExtensionsAreCutOffAt64KiB) {
    LoopbackServer server;
    struct Case {
        const char* what;
        std::size_t sizeLineBytes;
        bool served;
    };
    const Case cases[] = {{"exactly 64 KiB", 64 * 1024, true}, {"one byte more", 64 * 1024 + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpConnection connection("127.0.0.1", server.port());
        // A route that answers before it reads: the body is read afterwards, to keep the connection.
        const std::string request = "POST /no-such-file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                    sizeLineOf(c.sizeLineBytes) + "x\r\n0\r\n\r\n";
        ASSERT_TRUE(sendAll(connection.socket(), request));
        if (c.served) {
            EXPECT_EQ(connection.read().status, 404);
            EXPECT_EQ(connection.exchange(getMe()).status, 200);
        } else {
            // Closed, with or without the reply, depending on whether the line was cut before or after it.
            EXPECT_TRUE(closedAfterAnyReply(connection.socket()));
        }
    }

    // Without end: the server stops taking them and closes the connection, also when the request names an
    // upgrade (only the WebSocket's handshake on its route leaves HTTP), and wherever the library finds the
    // head: it skips line feeds before the request line, and takes any word for a method.
    struct Head {
        const char* what;
        const char* text;
    };
    const Head heads[] = {
        {"a login", "POST /api/login HTTP/1.1\r\n"},
        {"a login naming h2c", "POST /api/login HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"},
        {"a login naming a WebSocket", "POST /api/login HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"},
        {"a line feed before the request line, the method 0", "\n0 /api/me HTTP/1.1\r\n"},
        {"the same naming h2c", "\n0 /api/me HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"},
        {"line feeds before a login", "\n\n\nPOST /api/login HTTP/1.1\r\n"},
    };
    for (const Head& head : heads) {
        SCOPED_TRACE(head.what);
        Poco::Net::StreamSocket endless(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        endless.setSendTimeout(Poco::Timespan(20, 0));
        bool sending = sendAll(endless, std::string(head.text) + "Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;");
        const std::string extension(64 * 1024, 'e');
        // The kernel's buffers take some megabytes before a closed connection shows; 64 MiB is far beyond.
        for (int i = 0; sending && i < 1024; ++i) sending = sendAll(endless, extension);
        EXPECT_FALSE(sending) << "64 MiB of one chunk's extensions were taken";
    }
}

TEST(RequestIntakeServer, ThirtyTwoSlowHeadsNoLongerStarveTheWorkersAndAnOpenWebSocketIsUnaffected) {
    LoopbackServer server;

    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    Poco::Net::HTTPRequest upgrade(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse accepted;
    Poco::Net::WebSocket ws(session, upgrade, accepted);
    ws.setReceiveTimeout(Poco::Timespan(20, 0));
    const auto receiveText = [&ws] {
        char buffer[65536];
        int flags = 0;
        const int n = ws.receiveFrame(buffer, sizeof buffer, flags);
        return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)));
    };
    ASSERT_NE(receiveText().find("session.welcome"), std::string::npos);

    // Together with the WebSocket's, more connections than there are workers.
    std::vector<std::unique_ptr<SlowHeadClient>> slow;
    for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<SlowHeadClient>(server.port()));

    // An ordinary request meanwhile is answered once the slow heads are cut off, not after a minute.
    auto answered = std::async(std::launch::async, [&server] {
        try {
            return vantorel::test::rawExchange("127.0.0.1", server.port(), getMe()).status;
        } catch (const Poco::Exception&) {
            return 0;
        }
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(25)), std::future_status::ready) << "no answer within 25 s";
    EXPECT_EQ(answered.get(), 200);
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->closedWithin(std::chrono::seconds(25))) << "slow client " << i;
    }

    // Long past the head's time, the WebSocket still answers.
    const std::string ping = R"({"type":"ping"})";
    ws.sendFrame(ping.data(), static_cast<int>(ping.size()));
    std::string reply;
    for (int i = 0; i < 10 && reply.find("pong") == std::string::npos; ++i) reply = receiveText();
    EXPECT_NE(reply.find("pong"), std::string::npos) << reply;
    ws.shutdown();
}
