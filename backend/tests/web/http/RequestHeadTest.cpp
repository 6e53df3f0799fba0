// How the server reads a request's head: where it ends (64 KiB at most, empty lines before the request line
// included), and what of RFC 9112 it holds a head to. First the head alone, then the real server against
// every form that must be refused, from the machine itself through a reverse proxy (a forwarding header)
// and from another machine (a network namespace): answered 400 and the connection closed, never served;
// then heads that come too slowly and chunk-size lines that never end.
#include "web/http/RequestHead.h"

#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace request_head_test {
using namespace vantorel;
using vantorel::test::NetNamespace;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawRequest;
using Scan = RequestHead::Scan;
using Fault = RequestHead::Fault;
using Clock = std::chrono::steady_clock;

TEST(RequestHeadFind, AHeadMayHoldUpTo64KiBWithTheEmptyLinesBeforeIt) {
    struct Case {
        const char* what;
        std::string bytes;
        Scan scan;
        std::size_t skipped;
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    const auto headOf = [&](std::size_t bytes) {
        return line + "X: " + std::string(bytes - line.size() - 7, 'v') + "\r\n\r\n";
    };
    std::string shortLines = line;
    for (int i = 0; i < 20000; ++i) shortLines += "X: y\r\n";
    const auto fields = [&](int count) {
        std::string head = line;
        for (int i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ":\r\n";
        return head + "\r\n";
    };
    const Case cases[] = {
        {"a small head", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", Scan::complete, 0},
        {"exactly 64 KiB", headOf(64 * 1024), Scan::complete, 0},
        {"exactly 64 KiB with its body's start", headOf(64 * 1024) + std::string(3000, 'b'), Scan::complete, 0},
        {"one byte more", headOf(64 * 1024 + 1), Scan::tooLarge, 0},
        {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", Scan::complete, 5},
        {"empty lines that count against the bound", std::string(32 * 1024, '\n') + headOf(32 * 1024 + 1),
         Scan::tooLarge, 32 * 1024},
        {"not complete yet", "GET / HTTP/1.1\r\nHost: h\r\n", Scan::needMore, 0},
        {"endless", line + "X: " + std::string(200 * 1024, 'v'), Scan::tooLarge, 0},
        {"endless short lines", shortLines, Scan::tooManyFields, 0},
        {"a hundred fields", fields(100), Scan::complete, 0},
        {"a hundred and one fields", fields(101), Scan::tooManyFields, 0},
        {"a hundred fields after empty lines", "\r\n\n" + fields(100), Scan::complete, 3},
        {"endless empty lines", std::string(200 * 1024, '\n'), Scan::tooLarge, 200 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server reads at most 64 KiB before it has the head's end.
        const std::string read = c.bytes.substr(0, RequestHead::kMaxBytes);
        const RequestHead::Found found = RequestHead::find(read);
        EXPECT_EQ(found.scan, c.scan);
        if (c.scan == Scan::needMore || c.scan == Scan::complete) {
            EXPECT_EQ(found.skipped, c.skipped);
        }
        if (c.scan == Scan::complete) {
            EXPECT_EQ(read.substr(found.end - 4, 4), "\r\n\r\n");
        }
        // The same bytes arriving a few at a time, each look going on from the last, find the same.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(step);
            RequestHead::Found piecewise;
            for (std::size_t at = step; piecewise.scan == Scan::needMore; at += step) {
                piecewise = RequestHead::find(std::string_view(read).substr(0, std::min(at, read.size())), piecewise);
                if (at >= read.size()) break;
            }
            EXPECT_EQ(piecewise.scan, found.scan);
            if (c.scan == Scan::complete) {
                EXPECT_EQ(piecewise.end, found.end);
                EXPECT_EQ(piecewise.skipped, found.skipped);
            }
        }
    }
}

TEST(RequestHeadCheck, WhatTheParserTakesAndTheServerDoesNot) {
    struct Case {
        const char* what;
        std::string fields;
        Fault fault;
    };
    const Case cases[] = {
        {"a plain head", "Host: h\r\nContent-Length: 5\r\n", Fault::none},
        {"chunked alone, in any case", "Host: h\r\nTransfer-Encoding: Chunked\r\n", Fault::none},
        {"a folded line", "Host: h\r\nX-A: b\r\n c\r\n", Fault::obsFold},
        {"a line folded with a tab", "X-A: b\r\n\tc\r\n", Fault::obsFold},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", Fault::transferEncodingWithLength},
        {"a length before chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", Fault::transferEncodingWithLength},
        {"another coding beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", Fault::transferEncodingWithLength},
        {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n", Fault::transferEncodingNotChunked},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", Fault::transferEncodingNotChunked},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Fault::transferEncodingNotChunked},
        {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", Fault::transferEncodingNotChunked},
        {"no Host", "Content-Length: 5\r\n", Fault::hostMissing},
        {"two Host lines", "Host: h\r\nContent-Length: 5\r\nhost: h\r\n", Fault::hostRepeated},
        {"a host and port", "Host: studio-pc.example:9153\r\n", Fault::none},
        {"an IPv6 literal and port", "Host: [fe80::1%25eth0]:80\r\n", Fault::none},
        {"an empty Host", "Host:\r\n", Fault::none},
        {"two hosts in one Host", "Host: a, b\r\n", Fault::hostInvalid},
        {"a blank inside the Host", "Host: a b\r\n", Fault::hostInvalid},
        {"a Host with a path", "Host: a/b\r\n", Fault::hostInvalid},
        {"a Host with a user", "Host: user@a\r\n", Fault::hostInvalid},
        {"a port that is no number", "Host: a:8o\r\n", Fault::hostInvalid},
        {"two ports", "Host: a:1:2\r\n", Fault::hostInvalid},
        {"an unclosed IPv6 literal", "Host: [::1\r\n", Fault::hostInvalid},
        {"text after an IPv6 literal", "Host: [::1]x\r\n", Fault::hostInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RequestHead::check("POST /x HTTP/1.1\r\n" + c.fields + "\r\n"), c.fault);
    }
    // HTTP/1.0 may leave the Host out, never name two.
    EXPECT_EQ(RequestHead::check("GET / HTTP/1.0\r\n\r\n"), Fault::none);
    EXPECT_EQ(RequestHead::check("GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"), Fault::hostRepeated);
    EXPECT_EQ(RequestHead::describe(Fault::obsFold), "a header line folded onto the next (obs-fold)");
}

namespace {

// Everything the server sends on one connection until it closes it (bounded by `bound`), and whether it
// closed it.
struct Exchange {
    std::string received;
    bool closed = false;
    int replies() const {
        int count = 0;
        for (std::size_t at = received.find("HTTP/1."); at != std::string::npos; at = received.find("HTTP/1.", at + 1)) {
            ++count;
        }
        return count;
    }
    int status() const { return received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0; }
};

Exchange sendRaw(const std::string& host, unsigned short port, const std::string& bytes,
                 std::chrono::seconds bound = std::chrono::seconds(5)) {
    Exchange exchange;
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress(host, port));
    socket.setSendTimeout(Poco::Timespan(5, 0));
    try {
        for (std::size_t at = 0; at < bytes.size();) {
            at += static_cast<std::size_t>(socket.sendBytes(bytes.data() + at, static_cast<int>(bytes.size() - at)));
        }
    } catch (const Poco::Exception&) {
        // Closed before the last bytes: what came back still tells.
    }
    const auto until = Clock::now() + bound;
    char buffer[4096];
    while (Clock::now() < until) {
        try {
            socket.setReceiveTimeout(Poco::Timespan(0, 200000));
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                exchange.closed = true;
                break;
            }
            exchange.received.append(buffer, static_cast<std::size_t>(n));
        } catch (const Poco::TimeoutException&) {
        } catch (const Poco::Exception&) {
            exchange.closed = true;
            break;
        }
    }
    return exchange;
}

// A server on every interface with a UI password set, for clients on this machine and in a namespace.
class StrictServer {
public:
    explicit StrictServer(const std::string& address) {
        UiAuth::resetForTesting();
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), "right");
        server_ = std::make_unique<Server>(address, 0, 8, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                           "/nonexistent/vantorel.cfg");
        server_->start();
    }
    ~StrictServer() {
        registry_.setStopping();
        server_->stopAccepting();
        registry_.closeAll();
        server_->waitForHandlers(5000);
        UiAuth::resetForTesting();
    }
    unsigned short port() const { return server_->boundPort(); }

private:
    vantorel::test::TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> server_;
};

} // namespace

TEST(RequestHeadServer, EveryFormThatTwoReadersCouldReadTwoWaysIsRefusedAndItsConnectionClosed) {
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);
    // Every interface: this machine's proxy connects over loopback, the other machine over its link.
    StrictServer server("0.0.0.0");
    struct Form {
        const char* what;
        std::string head; // after the request line's end, up to and with the empty line
        std::string body;
        std::string method = "GET /api/devices";
        bool host = true;
    };
    const Form forms[] = {
        {"two Content-Length headers that differ", "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "ab"},
        {"Transfer-Encoding with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "0\r\n\r\n", "POST /api/login"},
        {"a blank before a header's colon", "X-Forwarded-For : 198.51.100.9\r\n\r\n", ""},
        {"a method that is no token", "\r\n", "", "sword\":\"x\"}GET /api/me"},
        {"a folded header line", "X-Note: a\r\n b\r\n\r\n", ""},
        {"a coding other than chunked", "Transfer-Encoding: gzip\r\n\r\n", "", "POST /api/login"},
        // The trailer after the last chunk is read to its end as a trailer: a request line there is no
        // field, and no request.
        {"a request in a chunked body's trailer", "Transfer-Encoding: chunked\r\n\r\n",
         "0\r\nGET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n", "POST /api/login"},
        {"an HTTP/1.1 request without a Host", "\r\n", "", "GET /api/devices", false},
        {"two Host lines", "Host: elsewhere\r\n\r\n", ""},
        {"two hosts in one Host line", "Host: studio, elsewhere\r\n\r\n", "", "GET /api/devices", false},
    };
    struct From {
        const char* what;
        bool remote;
        std::string extra; // header lines
    };
    const From froms[] = {
        {"the machine itself through a proxy", false, "X-Forwarded-For: 198.51.100.9\r\n"},
        {"another machine", true, ""},
    };
    for (const From& from : froms) {
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(from.what) + ": " + form.what);
            const std::string bytes =
                form.method + " HTTP/1.1\r\n" + (form.host ? "Host: studio\r\n" : "") + from.extra + form.head + form.body;
            Exchange exchange;
            if (from.remote) {
                ns.run([&] { exchange = sendRaw(ns.hostAddress(), server.port(), bytes); });
            } else {
                exchange = sendRaw("127.0.0.1", server.port(), bytes);
            }
            EXPECT_EQ(exchange.status(), 400) << exchange.received;
            EXPECT_EQ(exchange.replies(), 1) << exchange.received;
            EXPECT_TRUE(exchange.closed) << "the connection stayed open";
            EXPECT_NE(exchange.received.find(R"({"ok":false,"error":"malformed request"})"), std::string::npos)
                << exchange.received;
        }
    }
    // Well-formed, the same bodies are served as they always were, and the connection goes on.
    const Exchange fine = sendRaw("127.0.0.1", server.port(),
                                  "POST /api/nothing HTTP/1.1\r\nHost: studio\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\nab\r\n0\r\nX-Checksum: 1\r\n\r\n"
                                  "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  std::chrono::seconds(2));
    EXPECT_EQ(fine.replies(), 2) << fine.received;
    EXPECT_FALSE(fine.closed);
}

namespace {

RawRequest getMe() {
    RawRequest request;
    request.target = "/api/me";
    return request;
}

// The service's HTTP server on a loopback port, no engine behind it.
class LoopbackServer {
public:
    LoopbackServer()
        : server_(std::make_unique<Server>("127.0.0.1", 0, 8, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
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
                    std::this_thread::sleep_for(std::chrono::seconds(1)); // the client's pace, not a wait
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

    // Waits until the server has closed the connection, at most until `bound` after the connect.
    bool closedWithin(std::chrono::seconds bound) {
        const auto deadline = connectedAt_ + bound;
        char byte;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            try {
                if (!socket_.poll(Poco::Timespan(std::max<long long>(left.count(), 0)), Poco::Net::Socket::SELECT_READ)) {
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

std::string sizeLineOf(std::size_t bytes) { return "1;" + std::string(bytes - 4, 'e') + "\r\n"; }

} // namespace

TEST(RequestHeadServer, AHeadSentAByteASecondIsClosedBy11SecondsWhileAPausedButTimelyOneIsServed) {
    LoopbackServer server;
    SlowHeadClient slow(server.port());
    SlowHeadClient silent(server.port(), true);

    // A head that pauses for two seconds halfway still arrives well within the time.
    RawHttpConnection paused("127.0.0.1", server.port());
    ASSERT_TRUE(sendAll(paused.socket(), "GET /api/me HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the client's pause
    ASSERT_TRUE(sendAll(paused.socket(), "Host: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(paused.read().status, 200);
    // Kept alive: a second request on it is served too.
    EXPECT_EQ(paused.exchange(getMe()).status, 200);

    EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(11)));
    EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(11)));
}

TEST(RequestHeadServer, ChunkExtensionsAreCutOffAt64KiB) {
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
        const std::string request = "POST /no-such-file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                    sizeLineOf(c.sizeLineBytes) + "x\r\n0\r\n\r\n";
        ASSERT_TRUE(sendAll(connection.socket(), request));
        if (c.served) {
            EXPECT_EQ(connection.read().status, 404);
            EXPECT_EQ(connection.exchange(getMe()).status, 200);
        } else {
            EXPECT_TRUE(closedAfterAnyReply(connection.socket()));
        }
    }

    // Without end: the server stops taking them and closes the connection, also when the request names an
    // upgrade (only the WebSocket's handshake on its route leaves HTTP), behind line feeds, for any method.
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

TEST(RequestHeadServer, ThirtyTwoSlowHeadsHoldUpNeitherAnOrdinaryRequestNorAnOpenWebSocket) {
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

    std::vector<std::unique_ptr<SlowHeadClient>> slow;
    for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<SlowHeadClient>(server.port()));

    // An ordinary request meanwhile is answered at once: a slow head holds no thread.
    auto answered = std::async(std::launch::async, [&server] {
        try {
            return vantorel::test::rawExchange("127.0.0.1", server.port(), getMe()).status;
        } catch (const Poco::Exception&) {
            return 0;
        }
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "no answer within 2 s";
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

TEST(RequestHeadServer, AHeadOfMoreThanAHundredFieldsIsAnswered431AndItsConnectionClosed) {
    LoopbackServer server;
    const auto headWith = [](int fields, const std::string& end) {
        std::string head = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 1; i < fields; ++i) head += "a:\r\n";
        return head + end;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"a hundred fields", headWith(100, "\r\n"), 200},
        {"a hundred and one", headWith(101, "\r\n"), 431},
        // A head of empty fields up to its 64 KiB that never ends: refused at its hundred and first line.
        {"sixteen thousand, no end", headWith(16369, ""), 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Exchange exchange = sendRaw("127.0.0.1", server.port(), c.bytes, std::chrono::seconds(2));
        EXPECT_EQ(exchange.status(), c.status) << exchange.received;
        EXPECT_EQ(exchange.replies(), 1) << exchange.received;
        if (c.status == 431) {
            EXPECT_TRUE(exchange.closed) << "the connection stayed open";
            EXPECT_NE(exchange.received.find(R"({"ok":false,"error":"too many header fields"})"), std::string::npos);
        }
    }
}

} // namespace request_head_test
} // namespace
