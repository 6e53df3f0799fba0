// The built service with a UI password, and strangers on addresses of a network namespace, in three forms at
// once: 16 addresses with one kept-alive connection each asking who they are every 0.4 s; 3 addresses (6,
// 6 and 4 connections) whose every request is a login with a 4,000-byte body that comes a byte every
// 0.2 s; 40 addresses with 6 connections each, opened again at once whenever they are closed. Meanwhile, side
// by side: 12 logins from a new address each succeed within 2 s, 20 requests with the live session's
// cookie from another new address are each answered within 1 s, and so are 20 of the machine itself. Then
// one session's tabs from three addresses are bounded, while another operator's tab and the machine's own
// are let in.
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"
#include "support/WsPing.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace control_surface_admission_live_test {
using namespace vantorel::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Reply {
    int status = 0;
    std::string cookie; // the session cookie it set, "name=value"
    milliseconds took{0};
};

// One request on a new connection from `source` (empty: any) to host:port, given up after `bound`.
Reply ask(const std::string& source, const std::string& host, unsigned short port, const std::string& method,
          const std::string& target, const std::string& body, const std::string& extraLines, milliseconds bound) {
    Reply reply;
    const auto start = Clock::now();
    try {
        Poco::Net::StreamSocket socket = connectFrom(source, host, port);
        const Poco::Timespan wait(std::chrono::duration_cast<std::chrono::microseconds>(bound).count());
        socket.setReceiveTimeout(wait);
        socket.setSendTimeout(wait);
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + extraLines + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        reply.status = static_cast<int>(response.getStatus());
        const std::string setCookie = response.get("Set-Cookie", "");
        reply.cookie = setCookie.substr(0, setCookie.find(';'));
    } catch (const Poco::Exception&) {
    }
    reply.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return reply;
}


// How many of `replies` were answered with `status` within `bound`, and a line for each that was not.
int within(const std::vector<Reply>& replies, int status, milliseconds bound, std::string& misses) {
    int good = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].status == status && replies[i].took <= bound) {
            ++good;
        } else {
            misses += " #" + std::to_string(i) + ": " + std::to_string(replies[i].status) + " after " +
                      std::to_string(replies[i].took.count()) + " ms;";
        }
    }
    return good;
}

} // namespace

TEST(ControlSurfaceAdmissionLive, LoginsSessionsAndTheMachineItselfAreServedInTimeWhateverStrangersDo) {
    // 16 + 3 + 40 strangers' addresses, two new ones for the operator, three for tabs.
    NetNamespace ns(64);
    VANTOREL_REQUIRE_NETNS(ns);
    ServiceHome home{ServiceHome::Audio::Off, "0.0.0.0"};
    ServiceProcess service{VANTOREL_EXECUTABLE, {}, home.programData()};
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    const unsigned short port = home.port();
    const std::string host = ns.hostAddress();
    const std::vector<std::string>& at = ns.clientAddresses();
    const std::string login = R"({"password":"studio"})";
    ASSERT_EQ(ask({}, "127.0.0.1", port, "POST", "/api/password", login, {}, milliseconds(10000)).status, 200);
    std::string cookie;
    ns.run([&] { cookie = ask(at[63], host, port, "POST", "/api/login", login, {}, milliseconds(5000)).cookie; });
    ASSERT_FALSE(cookie.empty());

    std::vector<std::unique_ptr<HostileHttpClient>> strangers;
    const auto enter = [&ns] { ns.enter(); };
    for (int i = 0; i < 16; ++i) {
        strangers.push_back(std::make_unique<HostileHttpClient>(HostileForm::keptAliveBusy, at[i], host, port, enter));
    }
    for (const auto& [address, count] : {std::pair<int, int>{16, 6}, {17, 6}, {18, 4}}) {
        for (int i = 0; i < count; ++i) {
            strangers.push_back(
                std::make_unique<HostileHttpClient>(HostileForm::trickledLoginBody, at[address], host, port, enter));
        }
    }
    for (int address = 19; address < 59; ++address) {
        for (int i = 0; i < 6; ++i) {
            strangers.push_back(
                std::make_unique<HostileHttpClient>(HostileForm::idleReconnecting, at[address], host, port, enter));
        }
    }
    // They are all at it before anybody else comes: every kept-alive one answered once.
    const auto until = Clock::now() + std::chrono::seconds(20);
    auto askingAnswered = [&] {
        for (int i = 0; i < 16; ++i) {
            if (strangers[i]->replies() == 0) return false;
        }
        return true;
    };
    while (!askingAnswered() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(askingAnswered()) << "the strangers never got in";

    // The three measurements side by side, at an operator's pace.
    std::vector<Reply> logins, sessionAsks, machineAsks;
    std::thread operatorThread([&] {
        ns.run([&] {
            for (int i = 0; i < 12; ++i) {
                if (i > 0) std::this_thread::sleep_for(milliseconds(150)); // the operator's pace
                logins.push_back(ask(at[59], host, port, "POST", "/api/login", login, {}, milliseconds(2000)));
            }
        });
    });
    // The browser of a session begun earlier, at a new address (another network, a new lease).
    std::thread sessionThread([&] {
        ns.run([&] {
            for (int i = 0; i < 20; ++i) {
                if (i > 0) std::this_thread::sleep_for(milliseconds(100)); // the page's pace
                sessionAsks.push_back(ask(at[60], host, port, "GET", "/api/status", {}, "Cookie: " + cookie + "\r\n",
                                          milliseconds(1000)));
            }
        });
    });
    std::thread machineThread([&] {
        for (int i = 0; i < 20; ++i) {
            if (i > 0) std::this_thread::sleep_for(milliseconds(100)); // the page's pace
            machineAsks.push_back(ask({}, "127.0.0.1", port, "GET", "/api/status", {}, {}, milliseconds(1000)));
        }
    });
    operatorThread.join();
    sessionThread.join();
    machineThread.join();
    std::string misses;
    EXPECT_EQ(within(logins, 200, milliseconds(2000), misses), 12) << "logins:" << misses;
    misses.clear();
    EXPECT_EQ(within(sessionAsks, 200, milliseconds(1000), misses), 20) << "with the session's cookie:" << misses;
    misses.clear();
    EXPECT_EQ(within(machineAsks, 200, milliseconds(1000), misses), 20) << "the machine itself:" << misses;
    for (auto& stranger : strangers) stranger->stop();
    int replies = 0;
    for (int i = 0; i < 16; ++i) replies += strangers[i]->replies();
    EXPECT_GT(replies, 16 * 3) << "the strangers' own requests were not served meanwhile";
    strangers.clear();

    // One session's tabs from three addresses: as many as one session may hold, then refused; another
    // operator's tab at one of those addresses, and the machine's own, are let in.
    std::vector<Tab> tabs;
    int refusedWith = 0;
    std::string second;
    ns.run([&] {
        for (int i = 0; refusedWith == 0 && i < 30; ++i) {
            Tab tab = openTab(at[61 + i % 3], host, port, cookie, Poco::Timespan(2, 0));
            if (tab.status == 101) {
                tabs.push_back(std::move(tab));
            } else {
                refusedWith = tab.status;
            }
        }
        second = ask(at[62], host, port, "POST", "/api/login", login, {}, milliseconds(5000)).cookie;
    });
    EXPECT_EQ(tabs.size(), 8u);
    EXPECT_EQ(refusedWith, 503);
    ASSERT_FALSE(second.empty());
    ns.run([&] { EXPECT_EQ(openTab(at[62], host, port, second, Poco::Timespan(2, 0)).status, 101) << "another operator's tab"; });
    auto own = openWebSocket("127.0.0.1", port, Poco::Timespan(2, 0));
    EXPECT_TRUE(answersPing(*own));
    EXPECT_TRUE(service.waitForLine("its login session holds 8 WebSockets already")) << joinLines(service.lines());
}

} // namespace control_surface_admission_live_test
} // namespace
