/*
 * Tests the HTTP server's setup and shutdown: how configured handler threads and waiting requests
 * are adjusted, which listeners it opens for a bind address, how it refuses or fails on a port
 * already taken, how waitForHandlers reports handlers still running, and how a routing failure
 * becomes a 500 reply. Each test builds a Server through makeServer, calls start() before reading
 * boundPort(), and checks both the replies from rawExchange and the lines that ScopedLogTap
 * collects from the "vantorel.http" logger. Where a test stops the server, stopAccepting() comes
 * before waitForHandlers().
 */
#include "web/http/Server.h"

#include "web/http/Handlers.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace {
namespace server_test {
using namespace vantorel;
using vantorel::test::RawRequest;
using vantorel::test::rawExchange;
using vantorel::test::ScopedLogTap;

namespace {

// Every other collaborator is null and the config path does not exist, so only the listener, the
// thread pool and the routes that work without them are exercised; registry may also be null.
std::unique_ptr<Server> makeServer(const std::string& bindAddress, std::uint16_t port, int threads, int queue,
                                   WsClientRegistry* registry) {
    return std::make_unique<Server>(bindAddress, port, threads, queue, nullptr, registry, nullptr, nullptr, nullptr,
                                    "/nonexistent/vantorel.cfg");
}

// A bare request for /api/me with RawRequest's default method and no headers or cookie, which
// these tests expect to be answered 200.
RawRequest getMe() {
    RawRequest request;
    request.target = "/api/me";
    return request;
}

} // namespace

TEST(Server, HandlerThreadsAndWaitingRequestsFollowTheConfiguration) {
    struct Case {
        int threads, queue;
        int wantThreads, wantQueue;
        bool warning;
    };
    // Worked example: {-3, 100} treats a negative thread count like an unset one, so it becomes
    // 64, while 100 waiting requests already exceed 64 and stay as they are.
    const Case cases[] = {
        {8, 32, 8, 32, false},  // the shipped default
        {8, 4, 8, 8, false},    // the waiting requests are at least as many as the threads
        {0, 0, 64, 64, false},  // unset values become 64
        {-3, 100, 64, 100, false},
        {2, 10, 4, 10, true},   // too few threads to keep half of them for the operators
    };
    for (const auto& c : cases) {
        ScopedLogTap log({"vantorel.http"});
        WsClientRegistry registry;
        auto server = makeServer("127.0.0.1", 0, c.threads, c.queue, &registry);
        server->start();
        EXPECT_EQ(server->threads(), c.wantThreads);
        EXPECT_EQ(server->maxQueued(), c.wantQueue);
        // The raise warning must appear exactly once for the raised case and never for the others.
        EXPECT_EQ(log->count("is below what the control surface needs"), c.warning ? 1 : 0);
        if (c.warning) {
            EXPECT_TRUE(log->contains("http.threads = " + std::to_string(c.threads) +
                                          " is below what the control surface needs -- raised to 4 (half of the "
                                          "handler threads are kept for this machine and logged-in browsers)",
                                      Poco::Message::PRIO_WARNING));
        }
        // The connection count comes from the server's own bounds(), so the test does not fix that
        // number, but it does fix the per-address figure of 6.
        EXPECT_TRUE(log->contains("listening on 127.0.0.1:0 (IPv4 only, handler threads=" +
                                  std::to_string(c.wantThreads) + ", waiting requests=" + std::to_string(c.wantQueue) +
                                  ", connections=" + std::to_string(server->bounds().connections) +
                                  ", 6 per address)"))
            << log->dump();
        // Each configured server must answer a real request before it stops, and with no handler
        // left the wait returns true well within its budget.
        EXPECT_EQ(rawExchange("127.0.0.1", server->boundPort(), getMe()).status, 200);
        server->stopAccepting();
        EXPECT_TRUE(server->waitForHandlers(5000));
    }
}

TEST(Server, LoopbackOnlyBindWarnsThatIpv6LoopbackIsRefused) {
    ScopedLogTap log({"vantorel.http"});
    // A fixed port is needed for the text; take a free one first.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The port is taken from the system and then released, so that its number is known in advance
    // and can appear in the expected warning.
    const auto port = probe.address().port();
    probe.close();
    auto server = makeServer("127.0.0.1", port, 32, 32, nullptr);
    server->start();
    const std::string p = std::to_string(port);
    EXPECT_TRUE(log->contains("bindAddress = 127.0.0.1 listens on IPv4 loopback ONLY, so [::1]:" + p +
                                  " is refused. Windows resolves 'localhost' to ::1 first, so Firefox will stall "
                                  "before falling back. Open the interface as http://127.0.0.1:" + p +
                                  "/ , or set bindAddress = 0.0.0.0 (dual-stack; remote access still needs a "
                                  "password)",
                              Poco::Message::PRIO_WARNING))
        << log->dump();
    EXPECT_FALSE(server->dualStack());
    // With only the IPv4 loopback bound, a connection to [::1] on the same port is refused, and
    // rawExchange throws.
    EXPECT_THROW(rawExchange("::1", port, getMe()), Poco::Exception);
}

TEST(Server, EveryInterfaceListensDualStackWithoutSharingThePort) {
    ScopedLogTap log({"vantorel.http"});
    auto server = makeServer("0.0.0.0", 0, 32, 32, nullptr);
    server->start();
    ASSERT_TRUE(server->dualStack()) << log->dump();
    EXPECT_TRUE(log->contains("(dual-stack IPv4+IPv6, handler threads=32, waiting requests=32,"));
    const auto port = server->boundPort();
    EXPECT_EQ(rawExchange("127.0.0.1", port, getMe()).status, 200);
    EXPECT_EQ(rawExchange("::1", port, getMe()).status, 200);

    // Without SO_REUSEPORT on the listener, no second listener can join it, with or without that option.
    for (bool reusePort : {false, true}) {
        Poco::Net::ServerSocket second;
        // bind6 is called with address reuse on, with or without port reuse, and with IPv6-only
        // off, so each attempt asks for the same dual-stack wildcard the server already holds.
        EXPECT_THROW(second.bind6(Poco::Net::SocketAddress("::", port), true, reusePort, false), Poco::Exception);
        Poco::Net::ServerSocket third;
        EXPECT_THROW(third.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, reusePort), Poco::Exception);
    }
    // And a second service on the same port refuses to start.
    auto other = makeServer("0.0.0.0", port, 32, 32, nullptr);
    // The port now answers, so the second server refuses to start instead of binding beside the
    // first.
    EXPECT_THROW(other->start(), Poco::Net::NetException);
}

TEST(Server, FallsBackToIpv4WhenTheDualStackBindFails) {
    ScopedLogTap log({"vantorel.http"});
    // An IPv6-only socket that holds [::]:port without listening: nothing answers the probe, the
    // dual-stack bind fails, and the IPv4 wildcard is still free.
    Poco::Net::ServerSocket blocker;
    blocker.bind6(Poco::Net::SocketAddress("::", 0), false, false, true);
    const auto port = blocker.address().port();
    const std::string p = std::to_string(port);
    auto server = makeServer("0.0.0.0", port, 32, 32, nullptr);
    server->start();
    EXPECT_FALSE(server->dualStack());
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    const std::string expectedStart = "dual-stack bind on [::]:" + p + " not available (";
    const std::string expectedEnd = ") -- listening on IPv4 only; a browser that prefers IPv6 for 'localhost' will be "
                                    "slow to connect";
    // rfind with position 0 tests whether the line starts with the text; the system's reason
    // between the two parts varies, so only the start and the end are compared.
    EXPECT_EQ(lines[0].text.rfind(expectedStart, 0), 0u) << lines[0].text;
    // The fallback is logged at information level, not as a warning.
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(lines[0].text.find(expectedEnd), std::string::npos) << lines[0].text;
    EXPECT_TRUE(log->contains("listening on 0.0.0.0:" + p + " (IPv4 only, handler threads=32"));
    EXPECT_EQ(rawExchange("127.0.0.1", port, getMe()).status, 200);
}

TEST(Server, PortAnsweredByAnotherProgramIsRefusedAndNothingIsBound) {
    ScopedLogTap log({"vantorel.http"});
    Poco::Net::ServerSocket other;
    other.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    other.listen(8);
    const auto port = other.address().port();
    const std::string p = std::to_string(port);

    auto server = makeServer("0.0.0.0", port, 32, 32, nullptr);
    std::string answeredAt;
    // portInUse reports through its out-parameter the address where something answered.
    EXPECT_TRUE(server->portInUse(port, answeredAt));
    EXPECT_EQ(answeredAt, "127.0.0.1");
    try {
        server->start();
        FAIL() << "start succeeded on a port in use";
    } catch (const Poco::Net::NetException& e) {
        EXPECT_EQ(e.message(), "port " + p + " is already in use by another program");
    }
    EXPECT_TRUE(log->contains("port " + p + " is already in use by another program (it answers on 127.0.0.1) -- "
                                  "this service will not share it. Stop that program, or set a free `port` in "
                                  "vantorel.cfg",
                              Poco::Message::PRIO_ERROR))
        << log->dump();
    // A refused start leaves no port bound, so boundPort() reads 0.
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_THROW(rawExchange("::1", port, getMe()), Poco::Exception); // no dual-stack listener was made
    // Nothing was started, so there is no handler to wait for and the wait succeeds at once.
    EXPECT_TRUE(server->waitForHandlers(5000));

    // A specific bind address is the only candidate probed.
    auto specific = makeServer("::1", port, 32, 32, nullptr);
    // With a specific address, only [::1] is probed, and nothing answers there because the other
    // program listens on 127.0.0.1.
    EXPECT_FALSE(specific->portInUse(port, answeredAt));
}

TEST(Server, BindFailureIsLoggedAndThrown) {
    ScopedLogTap log({"vantorel.http"});
    // Bound but not listening and without address reuse: nothing answers, yet the port cannot be bound.
    Poco::Net::ServerSocket blocker;
    // Without address reuse and without listen(), the port answers no probe, yet the server's bind
    // on it fails.
    blocker.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    const auto port = blocker.address().port();
    auto server = makeServer("127.0.0.1", port, 32, 32, nullptr);
    EXPECT_THROW(server->start(), Poco::Exception);
    // The message ends with the system's reason, which varies, so only its prefix is matched.
    EXPECT_TRUE(log->contains("bind 127.0.0.1:" + std::to_string(port) + " failed: ", Poco::Message::PRIO_ERROR))
        << log->dump();
}

TEST(Server, WaitForHandlersReportsAHandlerThatDoesNotReturn) {
    ScopedLogTap log({"vantorel.http"});
    vantorel::test::TemporaryFolder folder;
    {
        std::ofstream out(folder.file("ui_password.dat"));
        const std::string salt = "0123456789abcdef0123456789abcdef";
        // The password file is written as scheme, iteration count, salt and derived key joined by
        // '$', with 10 iterations to keep the test fast.
        out << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    }
    UiAuth::load(folder.file("ui_password.dat"));

    // A login handler that is held inside the password check until the test lets it go.
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The login handler calls this clock during the password check; setting entered tells the test
    // a handler is inside, and the wait keeps it there until release is set.
    UiAuth::setClockForTesting([&]() -> std::int64_t {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 1;
    });

    auto server = makeServer("127.0.0.1", 0, 32, 32, nullptr);
    // Before start() no handler can exist, so the wait returns true.
    EXPECT_TRUE(server->waitForHandlers(5000)); // never started: nothing to wait for
    server->start();
    const auto port = server->boundPort();
    // Exceptions are swallowed because stopAccepting aborts the open connection, and rawExchange
    // may then throw instead of returning a reply.
    auto login = std::async(std::launch::async, [port] {
        RawRequest request;
        request.method = "POST";
        request.target = "/api/login";
        request.body = R"({"password":"pw"})";
        try {
            rawExchange("127.0.0.1", port, request);
        } catch (...) {
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }

    server->stopAccepting();
    EXPECT_TRUE(log->contains("HTTP server stopped accepting; open connections aborted"));
    // The held login handler keeps the count at 1, so a wait of 100 ms fails and logs the error
    // checked below.
    EXPECT_FALSE(server->waitForHandlers(100));
    EXPECT_TRUE(log->contains("1 request handler(s) still running 100 ms after shutdown began -- the engine and what "
                                  "it owns are left allocated rather than freed under them",
                              Poco::Message::PRIO_ERROR))
        << log->dump();
    EXPECT_FALSE(log->contains("every request handler has returned"));

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Wait until the client thread has finished, so the handler has returned before draining is
    // checked again.
    login.get();
    EXPECT_TRUE(server->waitForHandlers(5000));
    EXPECT_TRUE(log->contains("HTTP server stopped; every request handler has returned"));
    EXPECT_TRUE(server->waitForHandlers(5000)); // a second time: already drained
    server->stopAccepting();                    // and stopping again is harmless
    // A second stopAccepting logs nothing, so the line is still counted only once.
    EXPECT_EQ(log->count("HTTP server stopped accepting"), 1);

    // Both are process-wide, so they are restored here for the tests that follow.
    UiAuth::setClockForTesting(nullptr);
    UiAuth::resetForTesting();
}

namespace {

// A factory whose routing step fails in the three ways the factory must absorb.
class FailingFactory : public HandlerFactory {
public:
    // The base factory gets null collaborators and an empty path, because route() is overridden
    // and never reaches them.
    explicit FailingFactory(int kind) : HandlerFactory(nullptr, nullptr, nullptr, nullptr, nullptr, ""), kind_(kind) {}

protected:
    Poco::Net::HTTPRequestHandler* route(const Poco::Net::HTTPServerRequest&) override {
        // Three failure shapes follow: a Poco exception, a standard exception, and a thrown value
        // that is not an exception at all.
        if (kind_ == 0) throw Poco::InvalidArgumentException("bad route");
        if (kind_ == 1) throw std::runtime_error("out of routes");
        throw 42;
    }

private:
    int kind_;
};

} // namespace

TEST(Server, RoutingFailuresAreAnswered500ByTheErrorHandler) {
    struct Case {
        int kind;
        std::string logLine;
    };
    // Only the Poco exception's log line names the target, which appears exactly as sent, %01
    // included; the other two give only the failure's text.
    const Case cases[] = {
        {0, "factory routing failed for '/api/x?%01a=1': Invalid argument: bad route"},
        {1, "factory routing failed: out of routes"},
        {2, "factory routing failed: unknown exception"},
    };
    for (const auto& c : cases) {
        ScopedLogTap log({"vantorel.http"});
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        // Poco's HTTPServer takes ownership of the factory and the params, so neither is deleted
        // here.
        Poco::Net::HTTPServer server(new FailingFactory(c.kind), socket, new Poco::Net::HTTPServerParams);
        server.start();
        RawRequest request;
        request.target = "/api/x?%01a=1";
        auto reply = rawExchange("127.0.0.1", socket.address().port(), request);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.reason, "Internal Server Error");
        EXPECT_EQ(reply.body, R"({"ok":false,"error":"request routing failed -- see the service log"})");
        // Stop the server and abort its connections before the log is checked, so the handler's
        // error line has been written by then.
        server.stopAll(true);
        EXPECT_TRUE(log->contains(c.logLine, Poco::Message::PRIO_ERROR)) << log->dump();
    }
}

} // namespace server_test
} // namespace
