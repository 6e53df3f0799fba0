// The built service with audio on JACK's dummy driver while a stranger on another machine (a network
// namespace) holds 40 connections in each of several forms: the machine itself loads the page, logs in, asks
// who it is and keeps receiving meters on its WebSocket all along, and once the stranger stops, the
// stranger's next connection is answered too.
#include "support/BoundedWait.h"
#include "support/HostileHttpClient.h"
#include "support/JackDummyServer.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"
#include "support/WsTestHarness.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace vantorel::test;

namespace {

// Far beyond what an answer takes, far below the time a held worker would make it wait.
const Poco::Timespan kAnswerBound(2, 0);

struct Reply {
    int status = 0;
    bool setsCookie = false;
};

// One request on a new connection to host:port, answered within kAnswerBound, or status 0.
Reply ask(const std::string& host, unsigned short port, const std::string& method, const std::string& target,
          const std::string& body = {}) {
    try {
        Poco::Net::StreamSocket socket = connectFrom({}, host, port);
        socket.setReceiveTimeout(kAnswerBound);
        socket.setSendTimeout(kAnswerBound);
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        return {static_cast<int>(response.getStatus()), response.has("Set-Cookie")};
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

TEST(ControlSurfaceUnderStrangersJack, TheMachineItselfKeepsPageLoginAndMetersWhileAStrangerHoldsConnections) {
    VANTOREL_REQUIRE_PEER("jackd");
    NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << "no network namespace for the stranger: " << ns.error();
    JackDummyServer jack(48000, 256);
    ServiceHome home(ServiceHome::Audio::Jack, "0.0.0.0");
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
