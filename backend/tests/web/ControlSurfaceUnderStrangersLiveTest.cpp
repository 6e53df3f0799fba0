// The built service while a stranger on another machine (a network namespace) holds 40 connections in
// each of several forms: the machine itself loads the page, logs in, asks
// who it is and keeps receiving meters on its WebSocket all along, and once the stranger stops, the
// stranger's next connection is answered too. The same holds with 16 tabs of the machine itself open, and
// when the stranger shares its address with a logged-in operator, whose open page keeps its meters. And in
// the other order: strangers who got their kept-alive connections in first, their request heads trickled,
// give their workers back as the machine's tabs open, also beside an operator's address holding its 12.
// The engine stays off: a connected page gets its meters ticks all the same, and what is tested here is
// the service's connections and workers, not audio, so the suite takes no JACK server.
#include "support/BoundedWait.h"
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"
#include "support/WsTestHarness.h"
#include "web/http/RequestBudget.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace control_surface_under_strangers_live_test {
using namespace vantorel::test;

namespace {

// Far beyond what an answer takes, far below the time a held worker would make it wait.
const Poco::Timespan kAnswerBound(2, 0);

// What an operator may wait for an answer while others hold the rest of the workers.
const Poco::Timespan kOperatorBound(2, 0);

struct Reply {
    int status = 0;
    bool setsCookie = false;
    std::string cookie; // "name=value" of the cookie set, if any
};

// One request on a new connection to host:port, answered within `bound`, or status 0.
Reply ask(const std::string& host, unsigned short port, const std::string& method, const std::string& target,
          const std::string& body = {}, const std::string& cookie = {}, Poco::Timespan bound = kAnswerBound) {
    try {
        Poco::Net::StreamSocket socket = connectFrom({}, host, port);
        socket.setReceiveTimeout(bound);
        socket.setSendTimeout(bound);
        const std::string cookieLine = cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n";
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + cookieLine + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        const std::string setCookie = response.get("Set-Cookie", "");
        return {static_cast<int>(response.getStatus()), response.has("Set-Cookie"),
                setCookie.substr(0, setCookie.find(';'))};
    } catch (const Poco::Exception&) {
        return {};
    }
}

// The next meters tick on the browser's WebSocket; false when none came within `bound`.
bool metersTick(Poco::Net::WebSocket& browser, std::chrono::seconds bound = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            const WsFrame frame = receiveWsFrame(browser);
            if (frame.payload.find("\"vantorel.meters.tick\"") != std::string::npos) return true;
        }
    } catch (const Poco::Exception&) {
    }
    return false;
}

} // namespace

TEST(ControlSurfaceUnderStrangersLive, TheMachineItselfKeepsPageLoginAndMetersWhileAStrangerHoldsConnections) {
    NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << "no network namespace for the stranger: " << ns.error();
    ServiceHome home(ServiceHome::Audio::Off, "0.0.0.0");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    const unsigned short port = home.port();
    ASSERT_EQ(ask("127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);

    auto browser = connectWs(port, "/ws");
    browser->setReceiveTimeout(kAnswerBound);
    // The first one once the engine runs.
    ASSERT_TRUE(metersTick(*browser, std::chrono::seconds(20))) << joinLines(service.lines());

    struct Case {
        const char* what;
        HostileForm form;
    };
    const Case cases[] = {
        {"chunk-size lines growing a byte a second", HostileForm::slowChunkLine},
        {"chunk-size lines growing as fast as taken behind an upgrade", HostileForm::upgradeChunkLine},
        {"pipelined requests whose replies are never read", HostileForm::pipelinedUnread},
        {"kept-alive connections asking every seven seconds", HostileForm::keptAlive},
        {"chunk-size lines growing a byte a second behind a line feed", HostileForm::lineFeedSlowChunkLine},
        {"chunk-size lines growing as fast as taken behind a line feed and an upgrade",
         HostileForm::lineFeedUpgradeChunkLine},
        {"heads begun in the bytes of the previous request", HostileForm::pipelinedPartialHead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<HostileHttpClient>> strangers;
        for (int i = 0; i < 40; ++i) {
            strangers.push_back(std::make_unique<HostileHttpClient>(c.form, std::string(), ns.hostAddress(), port,
                                                                    [&ns] { ns.enter(); }));
        }
        // Every one of them has tried before the operator does.
        ASSERT_TRUE(waitBounded([&] {
            for (const auto& stranger : strangers) {
                if (stranger->connections() == 0) return false;
            }
            return true;
        })) << "the stranger's connections never opened";

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            EXPECT_EQ(ask("127.0.0.1", port, "GET", "/api/me").status, 200);
            EXPECT_TRUE(metersTick(*browser));
        }
        EXPECT_EQ(ask("127.0.0.1", port, "GET", "/").status, 200);
        const Reply login = ask("127.0.0.1", port, "POST", "/api/login", R"({"password":"studio"})");
        EXPECT_EQ(login.status, 200);
        EXPECT_TRUE(login.setsCookie);

        for (auto& stranger : strangers) stranger->stop();
        // Gone: the stranger's next connection is answered.
        int status = 0;
        ns.run([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (status != 200 && std::chrono::steady_clock::now() < until) {
                status = ask(ns.hostAddress(), port, "GET", "/api/me").status;
            }
        });
        EXPECT_EQ(status, 200) << "the stranger's address is not answered after its connections went";
    }
    EXPECT_TRUE(metersTick(*browser));
}

namespace {

// The service with the engine off, a UI password set, and its console's lines at hand.
struct RunningService {
    ServiceHome home{ServiceHome::Audio::Off, "0.0.0.0"};
    ServiceProcess service{VANTOREL_EXECUTABLE, {}, home.programData()};
};

// Slow chunk-size lines from the namespace, 40 connections spread over its addresses, each tried at least
// once on return.
std::vector<std::unique_ptr<HostileHttpClient>> strangerHolds(const NetNamespace& ns, unsigned short port) {
    std::vector<std::unique_ptr<HostileHttpClient>> strangers;
    const auto& sources = ns.clientAddresses();
    for (std::size_t i = 0; i < 40; ++i) {
        strangers.push_back(std::make_unique<HostileHttpClient>(HostileForm::slowChunkLine, sources[i % sources.size()],
                                                                ns.hostAddress(), port, [&ns] { ns.enter(); }));
    }
    EXPECT_TRUE(waitBounded([&] {
        for (const auto& stranger : strangers) {
            if (stranger->connections() == 0) return false;
        }
        return true;
    })) << "the stranger's connections never opened";
    return strangers;
}

} // namespace

TEST(ControlSurfaceUnderStrangersLive, SixteenTabsOfTheMachineItselfKeepTheirMetersWhileStrangersHoldConnections) {
    // Three addresses: more than the strangers' share that the tabs leave, were it counted without them.
    NetNamespace ns(3);
    ASSERT_TRUE(ns.ok()) << "no network namespace for the stranger: " << ns.error();
    RunningService run;
    ASSERT_TRUE(run.service.waitForLine("ready: http://")) << joinLines(run.service.lines());
    const unsigned short port = run.home.port();
    ASSERT_EQ(ask("127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> tabs;
    for (int tab = 0; tab < 16; ++tab) {
        tabs.push_back(connectWs(port, "/ws"));
        tabs.back()->setReceiveTimeout(kAnswerBound);
    }
    for (auto& tab : tabs) ASSERT_TRUE(metersTick(*tab, std::chrono::seconds(20))) << joinLines(run.service.lines());

    const auto strangers = strangerHolds(ns, port);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(ask("127.0.0.1", port, "GET", "/api/me", {}, {}, kOperatorBound).status, 200)
            << "the machine itself was not answered within 2 s";
        for (auto& tab : tabs) EXPECT_TRUE(metersTick(*tab)) << "a tab of the machine itself lost its meters";
    }
    const Reply login = ask("127.0.0.1", port, "POST", "/api/login", R"({"password":"studio"})", {}, kOperatorBound);
    EXPECT_EQ(login.status, 200);
}

TEST(ControlSurfaceUnderStrangersLive, FortyConnectionsWithoutACookieFromAnOperatorsAddressLeaveTheMachineItsWorkers) {
    NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << "no network namespace for the other machine: " << ns.error();
    RunningService run;
    ASSERT_TRUE(run.service.waitForLine("ready: http://")) << joinLines(run.service.lines());
    const unsigned short port = run.home.port();
    ASSERT_EQ(ask("127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);
    auto browser = connectWs(port, "/ws");
    browser->setReceiveTimeout(kAnswerBound);
    ASSERT_TRUE(metersTick(*browser, std::chrono::seconds(20))) << joinLines(run.service.lines());

    // An operator on the other machine logs in and keeps the page open; a stranger behind the same
    // address (the same NAT) then opens connections without a cookie.
    std::string cookie;
    std::unique_ptr<Poco::Net::WebSocket> remoteTab;
    ns.run([&] {
        const Reply login = ask(ns.hostAddress(), port, "POST", "/api/login", R"({"password":"studio"})");
        ASSERT_EQ(login.status, 200);
        cookie = login.cookie;
        ASSERT_EQ(ask(ns.hostAddress(), port, "GET", "/api/me", {}, cookie).status, 200);
        Poco::Net::HTTPClientSession session(ns.hostAddress(), port);
        Poco::Net::HTTPRequest upgrade(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        upgrade.set("Cookie", cookie);
        Poco::Net::HTTPResponse accepted;
        remoteTab = std::make_unique<Poco::Net::WebSocket>(session, upgrade, accepted);
        remoteTab->setReceiveTimeout(kAnswerBound);
    });
    ASSERT_TRUE(remoteTab);
    ASSERT_TRUE(metersTick(*remoteTab));

    auto strangers = strangerHolds(ns, port);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(ask("127.0.0.1", port, "GET", "/api/me", {}, {}, kOperatorBound).status, 200)
            << "the machine itself was not answered within 2 s";
        EXPECT_TRUE(metersTick(*browser));
        EXPECT_TRUE(metersTick(*remoteTab)) << "the operator's open page on the shared address lost its meters";
    }

    for (auto& stranger : strangers) stranger->stop();
    // Gone: the operator behind that address is answered again.
    int status = 0;
    ns.run([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (status != 200 && std::chrono::steady_clock::now() < until) {
            status = ask(ns.hostAddress(), port, "GET", "/api/me", {}, cookie).status;
        }
    });
    EXPECT_EQ(status, 200) << "the logged-in browser is not answered after the connections went";
}

namespace {

// Asks "/api/me" from the machine itself `times` times, one ask every `every`: how many were answered 200
// within kOperatorBound.
int machineItselfAnswered(unsigned short port, int times, std::chrono::milliseconds every) {
    int answered = 0;
    for (int i = 0; i < times; ++i) {
        const auto next = std::chrono::steady_clock::now() + every;
        if (ask("127.0.0.1", port, "GET", "/api/me", {}, {}, kOperatorBound).status == 200) ++answered;
        std::this_thread::sleep_until(next); // the pace of the asks, not a wait for anything
    }
    return answered;
}

// Kept-alive connections from the namespace's `sources`, each request's head trickled over 8 s; returned
// once each has had a reply, so that they hold their workers before anybody else comes.
std::vector<std::unique_ptr<HostileHttpClient>> tricklers(const NetNamespace& ns, unsigned short port,
                                                         const std::vector<std::string>& sources, int count,
                                                         const std::string& headerLines = {}) {
    std::vector<std::unique_ptr<HostileHttpClient>> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<HostileHttpClient>(HostileForm::keptAliveTrickledHead,
                                                           sources[static_cast<std::size_t>(i) % sources.size()],
                                                           ns.hostAddress(), port, [&ns] { ns.enter(); },
                                                           headerLines));
    }
    return held;
}

// Seven asks spread over the longest a head may take (a trickled head takes 8 s of it): the asks meet the
// strangers at every point of their heads' cycle, wherever they are in it when the asks begin.
const auto kAskPace =
    std::chrono::duration_cast<std::chrono::milliseconds>(vantorel::RequestBudget::kLimits.headTime / 6);

bool allServed(const std::vector<std::unique_ptr<HostileHttpClient>>& clients, std::size_t atLeast) {
    std::size_t served = 0;
    for (const auto& client : clients) served += client->replies() > 0 ? 1 : 0;
    return served >= atLeast;
}

} // namespace

TEST(ControlSurfaceUnderStrangersLive, StrangersWhoCameFirstGiveTheirWorkersBackToSixteenTabsOfTheMachineItself) {
    NetNamespace ns(4);
    ASSERT_TRUE(ns.ok()) << "no network namespace for the strangers: " << ns.error();
    RunningService run;
    ASSERT_TRUE(run.service.waitForLine("ready: http://")) << joinLines(run.service.lines());
    const unsigned short port = run.home.port();
    ASSERT_EQ(ask("127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);

    // Four connections on each of four addresses: the strangers' whole share while nothing else is open.
    const auto strangers = tricklers(ns, port, ns.clientAddresses(), 16);
    ASSERT_TRUE(waitBounded([&] { return allServed(strangers, strangers.size()); }, std::chrono::seconds(40)))
        << "the strangers' kept-alive connections were never served";

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> tabs;
    for (int tab = 0; tab < 16; ++tab) {
        tabs.push_back(connectWs(port, "/ws"));
        tabs.back()->setReceiveTimeout(kAnswerBound);
    }
    for (auto& tab : tabs) ASSERT_TRUE(metersTick(*tab, std::chrono::seconds(20))) << joinLines(run.service.lines());

    // Over the longest a stranger's head may take, every ask of the machine itself is answered within 2 s.
    EXPECT_EQ(machineItselfAnswered(port, 7, kAskPace), 7);
    for (auto& tab : tabs) EXPECT_TRUE(metersTick(*tab)) << "a tab of the machine itself lost its meters";
}

TEST(ControlSurfaceUnderStrangersLive, AnOperatorsAddressHoldingItsTwelveBesideStrangersLeavesFourTabsTheirWorkers) {
    NetNamespace ns(4);
    ASSERT_TRUE(ns.ok()) << "no network namespace for the other machine: " << ns.error();
    RunningService run;
    ASSERT_TRUE(run.service.waitForLine("ready: http://")) << joinLines(run.service.lines());
    const unsigned short port = run.home.port();
    ASSERT_EQ(ask("127.0.0.1", port, "POST", "/api/password", R"({"password":"studio"})").status, 200);

    // The first address logs in: it is an operator's, and may hold 12 connections.
    const std::string operatorAddress = ns.clientAddresses()[0];
    std::string cookie;
    ns.run([&] {
        const Reply login = ask(ns.hostAddress(), port, "POST", "/api/login", R"({"password":"studio"})");
        ASSERT_EQ(login.status, 200);
        cookie = login.cookie;
        ASSERT_EQ(ask(ns.hostAddress(), port, "GET", "/api/me", {}, cookie).status, 200);
    });
    ASSERT_FALSE(cookie.empty());
    // Its browser sends each head whole, so every connection is the operator's from its first request on;
    // until then it counts among the address's six strangers', so the second six come once the first are.
    std::vector<std::unique_ptr<HostileHttpClient>> operators;
    for (int batch = 0; batch < 2; ++batch) {
        for (int i = 0; i < 6; ++i) {
            operators.push_back(std::make_unique<HostileHttpClient>(HostileForm::keptAliveBusy, operatorAddress,
                                                                    ns.hostAddress(), port, [&ns] { ns.enter(); },
                                                                    "Cookie: " + cookie + "\r\n"));
        }
        ASSERT_TRUE(waitBounded([&] { return allServed(operators, operators.size()); }, std::chrono::seconds(40)))
            << "the operator's address never held its " << operators.size();
    }
    // Strangers on the other three addresses take what they may beside it.
    const std::vector<std::string> others(ns.clientAddresses().begin() + 1, ns.clientAddresses().end());
    const auto strangers = tricklers(ns, port, others, 18);
    ASSERT_TRUE(waitBounded([&] { return allServed(strangers, 16); }, std::chrono::seconds(40)))
        << "the strangers never got their share";

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> tabs;
    for (int tab = 0; tab < 4; ++tab) {
        tabs.push_back(connectWs(port, "/ws"));
        tabs.back()->setReceiveTimeout(kAnswerBound);
    }
    for (auto& tab : tabs) ASSERT_TRUE(metersTick(*tab, std::chrono::seconds(20))) << joinLines(run.service.lines());

    EXPECT_EQ(machineItselfAnswered(port, 7, kAskPace), 7);
    for (auto& tab : tabs) EXPECT_TRUE(metersTick(*tab)) << "a tab of the machine itself lost its meters";
}

} // namespace control_surface_under_strangers_live_test
} // namespace
