// The built service with a UI password, and clients on other addresses of a network namespace: a stranger
// who keeps failing logins locks out its own address only, and its wait is said as one (429, Retry-After);
// a flood of made-up methods from one address leaves another's failed logins their log line; a client that
// takes a reply more slowly than its floor loses the connection while one at a slow but real pace gets the
// whole application script; and a WebSocket frame trickled byte by byte is cut.
#include "support/BoundedWait.h"
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include "web/http/RequestBudget.h"
#include "web/WsHandler.h"

#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <sstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace control_surface_limits_live_test {
using namespace vantorel::test;
using Clock = std::chrono::steady_clock;

namespace {

const Poco::Timespan kAnswerBound(5, 0);

struct Reply {
    int status = 0;
    std::string retryAfter;
    std::string body;
};

// One request on a new connection from `source` (empty: any) to host:port; status 0 when unanswered.
Reply ask(const std::string& source, const std::string& host, unsigned short port, const std::string& method,
          const std::string& target, const std::string& body = {}, const std::string& extraLines = {}) {
    try {
        Poco::Net::StreamSocket socket = connectFrom(source, host, port);
        socket.setReceiveTimeout(kAnswerBound);
        socket.setSendTimeout(kAnswerBound);
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + extraLines + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        Reply reply;
        reply.status = static_cast<int>(response.getStatus());
        reply.retryAfter = response.get("Retry-After", "");
        std::getline(in, reply.body);
        return reply;
    } catch (const Poco::Exception&) {
        return {};
    }
}

struct RunningService {
    ServiceHome home{ServiceHome::Audio::Off, "0.0.0.0"};
    ServiceProcess service{VANTOREL_EXECUTABLE, {}, home.programData()};
};

// The service started with the password "studio" set from the machine itself.
::testing::AssertionResult startWithPassword(RunningService& run) {
    if (!run.service.waitForLine("ready: http://")) {
        return ::testing::AssertionFailure() << "not ready: " << joinLines(run.service.lines());
    }
    if (ask({}, "127.0.0.1", run.home.port(), "POST", "/api/password", R"({"password":"studio"})").status != 200) {
        return ::testing::AssertionFailure() << "no password set";
    }
    return ::testing::AssertionSuccess();
}

// Lines holding `fragment`, and `also` when given.
int countLines(const std::vector<std::string>& lines, const std::string& fragment, const std::string& also = {}) {
    int count = 0;
    for (const auto& line : lines) {
        count += line.find(fragment) != std::string::npos && line.find(also) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(ControlSurfaceLimitsLive, AStrangerFailingLoginsLocksOutItsOwnAddressOnlyAndIsToldToWait) {
    NetNamespace ns(2);
    VANTOREL_REQUIRE_NETNS(ns);
    RunningService run;
    ASSERT_TRUE(startWithPassword(run));
    const unsigned short port = run.home.port();
    const std::string stranger = ns.clientAddresses()[0];
    const std::string operatorAddress = ns.clientAddresses()[1];

    // The stranger sends five wrong passwords every 10 s; once its first five have failed, the operator logs in
    // every 2 s (a success in the middle of the stranger's five would reset a count shared by both).
    std::mutex mutex;
    std::condition_variable firstFive;
    bool firstFiveDone = false;
    std::vector<Reply> strangerReplies;
    std::vector<int> operatorStatuses;
    std::thread strangerThread([&] {
        ns.enter();
        for (int burst = 0; burst < 3; ++burst) {
            const auto next = Clock::now() + std::chrono::seconds(10);
            for (int i = 0; i < 5; ++i) {
                const Reply reply = ask(stranger, ns.hostAddress(), port, "POST", "/api/login", R"({"password":"guess"})");
                std::lock_guard<std::mutex> lock(mutex);
                strangerReplies.push_back(reply);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                firstFiveDone = true;
            }
            firstFive.notify_all();
            if (burst < 2) std::this_thread::sleep_until(next); // the stranger's pace
        }
    });
    std::thread operatorThread([&] {
        ns.enter();
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!firstFive.wait_for(lock, std::chrono::seconds(30), [&] { return firstFiveDone; })) return;
        }
        for (int attempt = 0; attempt < 12; ++attempt) {
            const auto next = Clock::now() + std::chrono::seconds(2);
            const int status =
                ask(operatorAddress, ns.hostAddress(), port, "POST", "/api/login", R"({"password":"studio"})").status;
            {
                std::lock_guard<std::mutex> lock(mutex);
                operatorStatuses.push_back(status);
            }
            std::this_thread::sleep_until(next); // the operator's pace
        }
    });
    strangerThread.join();
    operatorThread.join();

    ASSERT_EQ(operatorStatuses.size(), 12u);
    for (std::size_t i = 0; i < operatorStatuses.size(); ++i) {
        EXPECT_EQ(operatorStatuses[i], 200) << "the operator's login " << i << " with the right password failed";
    }
    ASSERT_EQ(strangerReplies.size(), 15u);
    for (std::size_t i = 0; i < strangerReplies.size(); ++i) {
        SCOPED_TRACE("the stranger's attempt " + std::to_string(i));
        const Reply& reply = strangerReplies[i];
        if (i < 5) {
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.body, R"({"ok":false,"error":"wrong password"})");
            continue;
        }
        // Locked out for 30 s from its fifth failure: refused without a check, and told how long to wait.
        EXPECT_EQ(reply.status, 429);
        const int wait = reply.retryAfter.empty() ? 0 : std::stoi(reply.retryAfter);
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 30);
        EXPECT_NE(reply.body.find("\"retryAfter\":" + reply.retryAfter), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(run.service.waitForLine("too many failed UI logins from " + stranger)) << joinLines(run.service.lines());
}

TEST(ControlSurfaceLimitsLive, AFloodOfMadeUpMethodsFromOneAddressLeavesAnothersFailedLoginsTheirLine) {
    NetNamespace ns(2);
    VANTOREL_REQUIRE_NETNS(ns);
    RunningService run;
    ASSERT_TRUE(startWithPassword(run));
    const unsigned short port = run.home.port();
    const std::string flooder = ns.clientAddresses()[0];
    const std::string other = ns.clientAddresses()[1];
    ns.run([&] {
        // Each a new method, from a page of another site: each would be a line of its own.
        for (int i = 0; i < 70; ++i) {
            ask(flooder, ns.hostAddress(), port, "X" + std::to_string(i), "/api/login", {},
                "Origin: http://elsewhere.example\r\n");
        }
        for (int i = 0; i < 100; ++i) {
            ask(other, ns.hostAddress(), port, "POST", "/api/login", R"({"password":"guess"})");
        }
    });
    // The line names the peer as the library writes it (IPv4-mapped on a dual-stack listener).
    EXPECT_TRUE(run.service.waitForLine("failed UI login from ")) << joinLines(run.service.lines());
    const auto lines = run.service.lines();
    EXPECT_EQ(countLines(lines, "failed UI login from ", other), 1) << joinLines(lines);
    // The flood wrote a bounded number of lines of its own.
    EXPECT_GE(countLines(lines, "refused a cross-site X"), 1) << joinLines(lines);
    EXPECT_LE(countLines(lines, "refused a cross-site X"), 17) << joinLines(lines);
}

namespace {

// The path of the application's script, from the page the service serves.
std::string scriptPath(unsigned short port) {
    Poco::Net::StreamSocket socket = connectFrom({}, "127.0.0.1", port);
    socket.setReceiveTimeout(kAnswerBound);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[4096];
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    // Served as stored: compressed.
    const std::size_t bodyStart = reply.find("\r\n\r\n");
    if (bodyStart == std::string::npos) return {};
    std::istringstream compressed(reply.substr(bodyStart + 4));
    Poco::InflatingInputStream inflated(compressed, Poco::InflatingStreamBuf::STREAM_GZIP);
    const std::string page((std::istreambuf_iterator<char>(inflated)), std::istreambuf_iterator<char>());
    std::smatch found;
    if (!std::regex_search(page, found, std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"))) return {};
    return found.str();
}

struct SlowRead {
    std::size_t expected = 0;   // the reply's length
    std::size_t received = 0;   // body bytes that came
    bool endedByServer = false; // the connection ended before the whole reply
    std::chrono::milliseconds took{0};
};

// Reads the script from `source` at `bytesPerSecond`, through a small receive buffer so that the server
// cannot leave the rest of it to the kernel; gives up after `bound`, or once `stop` is set.
SlowRead readSlowly(const std::string& source, const std::string& host, unsigned short port, const std::string& path,
                    std::size_t bytesPerSecond, std::chrono::seconds bound, const std::atomic<bool>* stop = nullptr) {
    SlowRead result;
    Poco::Net::StreamSocket socket(Poco::Net::IPAddress::IPv4);
    const int small = 4096;
    ::setsockopt(socket.impl()->sockfd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socket.impl()->bind(Poco::Net::SocketAddress(source, 0), true);
    socket.connect(Poco::Net::SocketAddress(host, port), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(0, 250000));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    const auto start = Clock::now();
    const std::size_t piece = bytesPerSecond / 4; // every 250 ms
    std::string head;
    std::vector<char> buffer(piece);
    while (Clock::now() - start < bound && !(stop != nullptr && stop->load())) {
        const auto next = Clock::now() + std::chrono::milliseconds(250);
        int n = 0;
        try {
            n = socket.receiveBytes(buffer.data(), static_cast<int>(piece));
        } catch (const Poco::TimeoutException&) {
            continue;
        } catch (const Poco::Exception&) {
            n = 0; // reset by the server
        }
        if (n <= 0) {
            result.endedByServer = result.expected == 0 || result.received < result.expected;
            break;
        }
        if (result.expected == 0) {
            head.append(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::smatch length;
            if (std::regex_search(head, length, std::regex("Content-Length: ([0-9]+)", std::regex::icase))) {
                result.expected = std::stoul(length[1].str());
            }
            result.received = head.size() - end - 4;
        } else {
            result.received += static_cast<std::size_t>(n);
        }
        if (result.expected != 0 && result.received >= result.expected) break;
        std::this_thread::sleep_until(next); // the reader's pace
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

} // namespace

TEST(ControlSurfaceLimitsLive, AReplyTakenBelowItsFloorFreesItsWorkerWithinItsBudgetWhileASlowButRealBrowserGetsItAll) {
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);
    RunningService run;
    ASSERT_TRUE(startWithPassword(run));
    const unsigned short port = run.home.port();
    const std::string path = scriptPath(port);
    ASSERT_FALSE(path.empty()) << "no application script on the page";

    // A stranger takes the script on all six connections its address may hold, at 256 bytes a second. What
    // the kernel took of a reply reaches the reader whatever happens, so the worker is watched instead: the
    // address's next connection is refused while the six hold theirs, and answered once they are free.
    std::atomic<bool> stop{false};
    std::vector<SlowRead> slow(6);
    int firstRefusal = 0;
    int answered = 0;
    std::chrono::milliseconds freedAfter{0};
    ns.run([&] {
        std::vector<std::thread> readers;
        const auto start = Clock::now();
        for (auto& read : slow) {
            readers.emplace_back([&] {
                read = readSlowly(ns.clientAddress(), ns.hostAddress(), port, path, 256, std::chrono::seconds(90), &stop);
            });
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(3)); // the replies under way
        while (answered != 200 && Clock::now() - start < std::chrono::seconds(60)) {
            const auto next = Clock::now() + std::chrono::milliseconds(500);
            answered = ask(ns.clientAddress(), ns.hostAddress(), port, "GET", "/api/me").status;
            if (firstRefusal == 0) firstRefusal = answered;
            std::this_thread::sleep_until(next); // the pace of the asks
        }
        freedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        stop = true;
        for (auto& reader : readers) reader.join();
    });
    EXPECT_EQ(firstRefusal, 503) << "the slow readers never held their workers";
    EXPECT_EQ(answered, 200);
    ASSERT_GT(slow[0].expected, 0u);
    // Taken at the floor, the script would have been sent by the end of its grace and of the time its size
    // needs at the floor; a few seconds more for the asks' own pace and a busy machine.
    constexpr std::size_t floor = vantorel::RequestBudget::kReplyFloorBytesPerSecond;
    const auto atTheFloor = std::chrono::seconds(3) + vantorel::RequestBudget::kLimits.replyGrace +
                            std::chrono::seconds(slow[0].expected / floor + 1);
    EXPECT_LT(freedAfter, atTheFloor + std::chrono::seconds(3))
        << "the slow readers held their workers beyond what the floor allows";
    EXPECT_LT(freedAfter, std::chrono::seconds(30)) << "the slow readers held their workers beyond the reply's time";
    for (const SlowRead& read : slow) EXPECT_LT(read.received, read.expected);

    // A browser on a slow link, half as fast again as the floor: the whole script.
    SlowRead real;
    ns.run([&] {
        real = readSlowly(ns.clientAddress(), ns.hostAddress(), port, path, floor * 3 / 2, std::chrono::seconds(60));
    });
    EXPECT_FALSE(real.endedByServer) << real.received << " of " << real.expected << " bytes in " << real.took.count()
                                     << " ms";
    EXPECT_GT(real.expected, 50000u);
    EXPECT_EQ(real.received, real.expected);
}

TEST(ControlSurfaceLimitsLive, AWebSocketFrameTrickledByteByByteIsCutLikeASilentTab) {
    RunningService run;
    ASSERT_TRUE(run.service.waitForLine("ready: http://")) << joinLines(run.service.lines());
    const unsigned short port = run.home.port();
    Poco::Net::StreamSocket socket = connectFrom({}, "127.0.0.1", port);
    socket.setReceiveTimeout(kAnswerBound);
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    socket.sendBytes(upgrade.data(), static_cast<int>(upgrade.size()));
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "no handshake";
        head.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

    // A masked text frame of 20 bytes (a zero mask), one byte every 500 ms: 13 s for the whole frame.
    std::string frame = {'\x81', static_cast<char>(0x80 | 20), 0, 0, 0, 0};
    frame += R"({"type":"ping"}     )";
    const auto start = Clock::now();
    bool ended = false;
    std::chrono::milliseconds endedAfter{0};
    socket.setReceiveTimeout(Poco::Timespan(0, 1000));
    for (char c : frame) {
        try {
            socket.sendBytes(&c, 1);
        } catch (const Poco::Exception&) {
            ended = true;
        }
        const auto next = Clock::now() + std::chrono::milliseconds(500);
        while (!ended && Clock::now() < next) {
            try {
                // The greeting comes first; the end of the connection after it.
                if (socket.receiveBytes(buffer, sizeof buffer) <= 0) ended = true;
            } catch (const Poco::TimeoutException&) {
            } catch (const Poco::Exception&) {
                ended = true;
            }
        }
        if (ended) break;
    }
    endedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(ended) << "a frame trickled over 13 s was taken";
    EXPECT_LT(endedAfter, vantorel::WsHandler::kFrameTime + std::chrono::seconds(2));
    EXPECT_TRUE(run.service.waitForLine("over one frame -- closed")) << joinLines(run.service.lines());
}

} // namespace control_surface_limits_live_test
} // namespace
