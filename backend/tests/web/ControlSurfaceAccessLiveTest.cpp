// The built service with a UI password, started once for every case, and clients on addresses of a
// network namespace and, as a reverse proxy on the same machine would be, on loopback:
//  - strangers hold their share of the workers with requests of their own (16 kept-alive connections from
//    three addresses, one request each every 400 ms), and an operator at a fourth address logs in within
//    2 s at each of 12 tries; the session's cookie is answered at a fifth address;
//  - beside them, a sixth address with a session opens WebSockets until refused, and the machine itself
//    still gets its own;
//  - a request carrying Forwarded, X-Forwarded-For or X-Real-IP from loopback, with the Host a proxy sends
//    by default, needs a session; one forwarded client's failed logins lock out that client alone, also
//    when it left a quote open in its own Forwarded element;
//  - a login body cut short by its sender is answered 400 and counted as nothing;
//  - 2^64 + 1 in "/api/config" and as a password is never the 1 the JSON library would wrap it into.
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"
#include "support/WsPing.h"

#include "web/http/ConnectionLimits.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace control_surface_access_live_test {
using namespace vantorel::test;
using Clock = std::chrono::steady_clock;

namespace {

// Far beyond what an answer takes on a busy machine, far below what a refusal or a held worker makes it.
const Poco::Timespan kAnswerBound(2, 0);

struct Reply {
    int status = 0;
    std::string cookie; // the session cookie it set, "name=value"
    std::string body;
};

// One request on a new connection from `source` (empty: any) to host:port; status 0 when unanswered within
// kAnswerBound. `hostHeader` empty: host:port.
Reply ask(const std::string& source, const std::string& host, unsigned short port, const std::string& method,
          const std::string& target, const std::string& body = {}, const std::string& extraLines = {},
          const std::string& hostHeader = {}) {
    try {
        Poco::Net::StreamSocket socket = connectFrom(source, host, port);
        socket.setReceiveTimeout(kAnswerBound);
        socket.setSendTimeout(kAnswerBound);
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " +
                                 (hostHeader.empty() ? host + ":" + std::to_string(port) : hostHeader) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + extraLines + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        Reply reply;
        reply.status = static_cast<int>(response.getStatus());
        const std::string setCookie = response.get("Set-Cookie", "");
        reply.cookie = setCookie.substr(0, setCookie.find(';'));
        std::getline(in, reply.body);
        return reply;
    } catch (const Poco::Exception&) {
        return {};
    }
}


} // namespace

TEST(ControlSurfaceAccessLive, StrangersProxiesTabsAndBodiesAgainstTheRunningService) {
    NetNamespace ns(6);
    VANTOREL_REQUIRE_NETNS(ns);
    ServiceHome home{ServiceHome::Audio::Off, "0.0.0.0"};
    ServiceProcess service{VANTOREL_EXECUTABLE, {}, home.programData()};
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    const unsigned short port = home.port();
    const std::string host = ns.hostAddress();
    ASSERT_EQ(ask({}, "127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);
    const std::vector<std::string>& at = ns.clientAddresses();
    const std::string login = R"({"password":"studio"})";

    {
        SCOPED_TRACE("strangers holding their share");
        std::vector<std::unique_ptr<HostileHttpClient>> strangers;
        for (const auto& [address, count] : {std::pair<std::string, int>{at[0], 6}, {at[1], 6}, {at[2], 4}}) {
            for (int i = 0; i < count; ++i) {
                strangers.push_back(std::make_unique<HostileHttpClient>(HostileForm::keptAliveBusy, address, host,
                                                                        port, [&ns] { ns.enter(); }));
            }
        }
        // Every one of them answered once: they hold their connections.
        const auto until = Clock::now() + std::chrono::seconds(20);
        auto allAnswered = [&] {
            for (const auto& stranger : strangers) {
                if (stranger->replies() == 0) return false;
            }
            return true;
        };
        while (!allAnswered() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(allAnswered()) << "the strangers never got in";

        std::string cookie;
        ns.run([&] {
            for (int i = 0; i < 12; ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the operator's pace
                const Reply reply = ask(at[3], host, port, "POST", "/api/login", login);
                EXPECT_EQ(reply.status, 200) << "login " << i << ": " << reply.body;
                if (!reply.cookie.empty()) cookie = reply.cookie;
            }
            ASSERT_FALSE(cookie.empty());
            // The operator's browser at a new address (another network, a new lease): its session counts.
            const Reply moved = ask(at[4], host, port, "GET", "/api/devices", {}, "Cookie: " + cookie + "\r\n");
            EXPECT_EQ(moved.status, 200) << moved.body;

            // Strangers before the tabs: an operator at a sixth address opens tabs until refused.
            const Reply tabsLogin = ask(at[5], host, port, "POST", "/api/login", login);
            ASSERT_EQ(tabsLogin.status, 200) << tabsLogin.body;
            std::vector<Tab> tabs;
            int refusedWith = 0;
            while (refusedWith == 0 && tabs.size() < 30) {
                Tab tab = openTab(at[5], host, port, tabsLogin.cookie, kAnswerBound);
                if (tab.status == 101) {
                    tabs.push_back(std::move(tab));
                } else {
                    refusedWith = tab.status;
                }
            }
            EXPECT_EQ(tabs.size(), static_cast<std::size_t>(vantorel::ConnectionLimits::Bounds{}.webSocketsPerAddress));
            EXPECT_EQ(refusedWith, 503);
        });
        // The machine itself gets its own tab beside them, and it is served.
        try {
            auto own = openWebSocket("127.0.0.1", port, kAnswerBound);
            EXPECT_TRUE(answersPing(*own));
            own->shutdown();
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << "the machine itself got no WebSocket: " << e.displayText();
        }
        for (auto& stranger : strangers) stranger->stop();
        EXPECT_TRUE(service.waitForLine("WS refused: " + at[5] + " holds 8 WebSockets already"))
            << joinLines(service.lines());
    }

    {
        SCOPED_TRACE("a reverse proxy on this machine");
        const std::string self = "127.0.0.1:" + std::to_string(port); // the Host a proxy sends by default
        const std::string forms[] = {"X-Forwarded-For: 198.51.100.7\r\n", "Forwarded: for=198.51.100.7\r\n",
                                     "X-Real-IP: 198.51.100.7\r\n"};
        const Reply session = ask({}, "127.0.0.1", port, "POST", "/api/login", login);
        ASSERT_EQ(session.status, 200);
        for (const std::string& form : forms) {
            SCOPED_TRACE(form);
            EXPECT_EQ(ask({}, "127.0.0.1", port, "GET", "/api/devices", {}, form, self).status, 401);
            EXPECT_EQ(ask({}, "127.0.0.1", port, "GET", "/api/me", {}, form, self).body,
                      R"({"authed":false,"local":false,"loginRequired":true,"needsPassword":false})");
            EXPECT_EQ(
                ask({}, "127.0.0.1", port, "GET", "/api/devices", {}, form + "Cookie: " + session.cookie + "\r\n", self)
                    .status,
                200);
        }
        // A proxy that passes on the public Host: one client's failures lock out that client alone.
        auto forwardedLogin = [&](const std::string& client, const std::string& body) {
            return ask({}, "127.0.0.1", port, "POST", "/api/login", body, "X-Forwarded-For: " + client + "\r\n",
                       "studio.example.com")
                .status;
        };
        for (int i = 0; i < 5; ++i) EXPECT_EQ(forwardedLogin("198.51.100.7", R"({"password":"guess"})"), 401) << i;
        EXPECT_EQ(forwardedLogin("198.51.100.7", login), 429);
        EXPECT_EQ(forwardedLogin("198.51.100.8", login), 200);
        EXPECT_TRUE(service.waitForLine("too many failed UI logins from 198.51.100.7 ")) << joinLines(service.lines());

        // A client that leaves a quote open in its own Forwarded element, which the proxy's element (its
        // address and a port of each connection's) follows, is still the client the proxy names.
        auto quoteLeftOpen = [&](int connection, const std::string& body) {
            return ask({}, "127.0.0.1", port, "POST", "/api/login", body,
                       "Forwarded: for=\"x1, for=\"198.51.100.58:" + std::to_string(51000 + connection) + "\"\r\n",
                       "studio.example.com")
                .status;
        };
        for (int i = 0; i < 5; ++i) EXPECT_EQ(quoteLeftOpen(i, R"({"password":"guess"})"), 401) << i;
        EXPECT_EQ(quoteLeftOpen(5, login), 429);
        EXPECT_TRUE(service.waitForLine("too many failed UI logins from 198.51.100.58 ")) << joinLines(service.lines());
    }

    {
        SCOPED_TRACE("login bodies cut short");
        ns.run([&] {
            for (int i = 0; i < 5; ++i) {
                Poco::Net::StreamSocket socket = connectFrom(at[2], host, port);
                socket.setReceiveTimeout(kAnswerBound);
                const std::string head = "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 50\r\n\r\n" +
                                         R"({"password":"st)";
                socket.sendBytes(head.data(), static_cast<int>(head.size()));
                socket.shutdownSend();
                Poco::Net::SocketInputStream in(socket);
                Poco::Net::HTTPResponse response;
                response.read(in);
                EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_BAD_REQUEST) << i;
            }
            EXPECT_EQ(ask(at[2], host, port, "POST", "/api/login", login).status, 200);
        });
    }

    {
        SCOPED_TRACE("integers beyond 64 bits");
        EXPECT_EQ(ask({}, "127.0.0.1", port, "PUT", "/api/config", R"({"wide":18446744073709551617})").status, 200);
        EXPECT_NE(ask({}, "127.0.0.1", port, "GET", "/api/config").body.find(R"("wide":"1.8446744073709552e+19")"),
                  std::string::npos);
        EXPECT_EQ(ask({}, "127.0.0.1", port, "POST", "/api/password", R"({"password":18446744073709551617})").status,
                  200);
        ns.run([&] { EXPECT_EQ(ask(at[3], host, port, "POST", "/api/login", R"({"password":"1"})").status, 401); });
    }
}

} // namespace control_surface_access_live_test
} // namespace
