// The built service with a UI password, and 40 addresses of a network namespace guessing it back to back,
// each guess a login on a connection of its own as a script sends them: meanwhile the operator logs in
// with the right password from a new address within 5 s at each of five tries (five new addresses), and
// from an address where it succeeded before, its session's cookie with it, within 1 s at each of five.
// A login the server refused before it was read (the connection gate of a server that gives each
// connection a thread of its own) reached no password check: it is tried again, and the time is that of
// the login that reached the server.
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketStream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace password_guessing_live_test {
using namespace vantorel::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGuessers = 40;
constexpr int kTries = 5;
// Far beyond any answer the service owes; an answer that takes longer is a failure, not a refusal.
const Poco::Timespan kReplyBound(15, 0);

struct Login {
    // 0: the server closed or reset the connection without an answer.
    int status = 0;
    std::string body;
    std::string cookie;
    bool timedOut = false;
    std::chrono::milliseconds took{0};

    // Refused before any password check could see it: the connection gate's refusal, or a connection
    // closed unanswered.
    bool refusedUnread() const {
        return !timedOut && (status == 0 || (status == 503 && body.find("too many connections") != std::string::npos));
    }
};

// `connected` is told of the connection (a handle sharing the socket) once it is open.
Login login(const std::string& source, const std::string& host, unsigned short port, const std::string& password,
            const std::string& cookie = {},
            const std::function<void(const Poco::Net::StreamSocket&)>& connected = nullptr) {
    Login result;
    const auto start = Clock::now();
    try {
        Poco::Net::StreamSocket socket = connectFrom(source, host, port);
        if (connected) connected(socket);
        socket.setReceiveTimeout(kReplyBound);
        socket.setSendTimeout(kReplyBound);
        const std::string body = R"({"password":")" + password + R"("})";
        const std::string text = "POST /api/login HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" +
                                 (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        result.status = static_cast<int>(response.getStatus());
        const std::string setCookie = response.get("Set-Cookie", "");
        result.cookie = setCookie.substr(0, setCookie.find(';'));
        std::getline(in, result.body);
    } catch (const Poco::TimeoutException&) {
        result.timedOut = true;
    } catch (const Poco::Exception&) {
        result.status = 0;
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

// One address guessing on a thread of its own, back to back, until told to stop.
class Guesser {
public:
    Guesser(const NetNamespace& ns, std::string source, std::string host, unsigned short port)
        : thread_([this, &ns, source = std::move(source), host = std::move(host), port] {
              try {
                  ns.enter();
              } catch (...) {
                  return;
              }
              const auto hold = [this](const Poco::Net::StreamSocket& socket) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  socket_ = socket;
                  if (stop_) socket_.shutdown();
              };
              for (int i = 0; !stop_.load(); ++i) {
                  const Login answer = login(source, host, port, "guess" + std::to_string(i), {}, hold);
                  {
                      // The connection closes with its last handle.
                      std::lock_guard<std::mutex> lock(mutex_);
                      socket_ = Poco::Net::StreamSocket();
                  }
                  ++sent_;
                  if (!answer.refusedUnread() && !answer.timedOut) ++answered_;
                  if (answer.status == 401) ++wrong_;
                  if (answer.status == 200) ++accepted_;
                  // A connection refused unread: the next one a moment later, as HostileHttpClient does.
                  if (answer.refusedUnread() && !stop_.load()) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
              }
          }) {}
    ~Guesser() {
        requestStop();
        join();
    }
    // Its guess under way is cut short; all are told before any is waited for.
    void requestStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        try {
            socket_.shutdown();
        } catch (const Poco::Exception&) {
            // Not connected, or closed already.
        }
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_.load(); }
    // Guesses the login answered: checked, locked out, or refused by the password checks.
    int answered() const { return answered_.load(); }
    int wrong() const { return wrong_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    std::mutex mutex_;
    Poco::Net::StreamSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> wrong_{0};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The operator's login from `source`, tried again while the server refuses it unread (within 60 s): the
// answer of the one that reached the server, and how many were refused before it.
Login operatorLogin(const std::string& source, const std::string& host, unsigned short port, int& refusedUnread,
                    const std::string& cookie = {}) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (true) {
        Login answer = login(source, host, port, "studio", cookie);
        if (!answer.refusedUnread() || Clock::now() > until) return answer;
        ++refusedUnread;
        // Tried again at once, as a page would.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

TEST(PasswordGuessingLive, TheOperatorLogsInWithinBoundsWhileFortyAddressesGuess) {
    NetNamespace ns(kGuessers + kTries);
    VANTOREL_REQUIRE_NETNS(ns);
    ServiceHome home{ServiceHome::Audio::Off, "0.0.0.0"};
    ServiceProcess service{VANTOREL_EXECUTABLE, {}, home.programData()};
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    const unsigned short port = home.port();
    const std::string host = ns.hostAddress();
    // The password as an operator sets it: its record has the full iteration count, so that each guess
    // costs what it costs on a station's machine.
    {
        Poco::Net::StreamSocket socket = connectFrom({}, "127.0.0.1", port);
        socket.setReceiveTimeout(kReplyBound);
        const std::string body = R"({"password":"studio"})";
        const std::string text = "POST /api/password HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        ASSERT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    }
    const std::vector<std::string>& at = ns.clientAddresses();

    std::vector<std::unique_ptr<Guesser>> guessers;
    for (int i = 0; i < kGuessers; ++i) guessers.push_back(std::make_unique<Guesser>(ns, at[i], host, port));
    // Under way: guesses are being checked at the strangers' rate, and the attack is older than the longest
    // a check waits, or every address has had an answer. A guess that began the attack has waited its turn
    // like anybody's, a newcomer's included: those are behind it. (A server whose connection gate keeps some
    // guessers out lets them in later, and their first guesses come before a newcomer's that came after.)
    const auto began = Clock::now();
    const auto until = began + std::chrono::seconds(30);
    int answeredAddresses = 0;
    auto underWay = [&] {
        int wrong = 0;
        answeredAddresses = 0;
        for (const auto& guesser : guessers) {
            if (guesser->answered() > 0) ++answeredAddresses;
            wrong += guesser->wrong();
        }
        return wrong >= 5 && (answeredAddresses == kGuessers || Clock::now() - began > std::chrono::seconds(12));
    };
    while (!underWay() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(underWay()) << "the guessing never got going";
    const int answeredBefore = answeredAddresses;

    int refusedUnread = 0;
    std::string cookie;
    std::vector<long> newTimes, knownTimes;
    ns.run([&] {
        for (int i = 0; i < kTries; ++i) {
            const Login answer = operatorLogin(at[kGuessers + i], host, port, refusedUnread);
            EXPECT_EQ(answer.status, 200)
                << "new address " << i << ": " << answer.body << (answer.timedOut ? " (no answer)" : "");
            EXPECT_LT(answer.took, std::chrono::seconds(5)) << "new address " << i;
            if (i == 0) cookie = answer.cookie;
            newTimes.push_back(static_cast<long>(answer.took.count()));
        }
        ASSERT_FALSE(cookie.empty());
        for (int i = 0; i < kTries; ++i) {
            const Login answer = operatorLogin(at[kGuessers], host, port, refusedUnread, cookie);
            EXPECT_EQ(answer.status, 200) << "known address " << i << ": " << answer.body;
            EXPECT_LT(answer.took, std::chrono::seconds(1)) << "known address " << i;
            knownTimes.push_back(static_cast<long>(answer.took.count()));
        }
    });

    int sent = 0, wrong = 0, accepted = 0;
    for (auto& guesser : guessers) guesser->requestStop();
    for (auto& guesser : guessers) {
        guesser->join();
        sent += guesser->sent();
        wrong += guesser->wrong();
        accepted += guesser->accepted();
    }
    EXPECT_EQ(accepted, 0);
    // What the guessing looked like, for the record: not a bound of this test.
    std::cout << "addresses answered before the operator " << answeredBefore << "; guesses sent " << sent
              << ", checked and wrong " << wrong << "; operator's logins refused unread "
              << refusedUnread << "; from new addresses (ms):";
    for (long t : newTimes) std::cout << " " << t;
    std::cout << "; from the known one (ms):";
    for (long t : knownTimes) std::cout << " " << t;
    std::cout << std::endl;
}

} // namespace password_guessing_live_test
} // namespace
