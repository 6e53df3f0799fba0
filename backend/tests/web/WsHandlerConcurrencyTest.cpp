// Sessions on their own worker threads while other threads broadcast, send meter ticks and write
// rate-limited warnings: every browser gets every answer, and leaving browsers clear their solos.
// Browsers leave one at a time once the broadcaster has stopped: Poco shares a session's descriptor
// between two socket objects whose reference counts ThreadSanitizer cannot see (the library is not
// instrumented), so a send racing the last release would be reported although the count orders them.
#include "web/WsHandler.h"

#include "web/http/Server.h"
#include "web/LogLimiter.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "engines/host/VantorelEngine.h"

#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace ws_handler_concurrency_test {
using namespace vantorel;
using vantorel::test::connectWs;
using vantorel::test::receiveWsFrame;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::waitForClients;
using vantorel::test::WsFrame;

TEST(WsHandlerConcurrency, SessionsBroadcastsSolosAndWarningsSideBySide) {
    UiAuth::resetForTesting();
    UiAuth::setHostNameForTesting("studio-pc");
    ScopedLogTap log({"vantorel.ws", "vantorel.engine"});
    TemporaryFolder folder;
    VantorelEngine engine{EngineConfig{}};
    WsClientRegistry registry;
    auto server = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry, &engine, nullptr, nullptr,
                                           folder.file("vantorel.cfg"));
    server->start();
    const unsigned short port = server->boundPort();

    const char* kinds[] = {"mbagc", "mbc", "autoeq", "dehiss"};
    constexpr int kPings = 40;
    std::atomic<bool> stop{false};
    std::vector<int> pongs(4, 0);
    std::vector<int> welcomes(4, 0);

    std::thread broadcaster([&] {
        while (!stop.load()) {
            registry.broadcastAll(R"({"type":"other"})");
            registry.sendMeters(R"({"type":"vantorel.meters.tick"})");
            std::this_thread::yield();
        }
    });
    std::thread warner([&] {
        for (int i = 0; !stop.load(); ++i) {
            warnRateLimited(Poco::Logger::get("vantorel.ws"), "load|" + std::to_string(i % 100), "load");
        }
    });

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> sockets(4);
    std::vector<std::thread> browsers;
    for (int b = 0; b < 4; ++b) {
        browsers.emplace_back([&, b] {
            try {
                sockets[b] = connectWs(port);
                Poco::Net::WebSocket* socket = sockets[b].get();
                const std::string solo = std::string(R"({"type":"vantorel.solo.set","kind":")") + kinds[b] +
                                         R"(","band":1})";
                socket->sendFrame(solo.data(), static_cast<int>(solo.size()));
                const std::string unknown = R"({"type":"no.such.type"})";
                socket->sendFrame(unknown.data(), static_cast<int>(unknown.size()));
                const std::string ping = R"({"type":"ping"})";
                for (int i = 0; i < kPings; ++i) socket->sendFrame(ping.data(), static_cast<int>(ping.size()));
                while (pongs[b] < kPings) {
                    const WsFrame frame = receiveWsFrame(*socket);
                    if (frame.payload.find(R"("type":"pong")") != std::string::npos) ++pongs[b];
                    if (frame.payload.find(R"("type":"session.welcome")") != std::string::npos) ++welcomes[b];
                }
            } catch (const Poco::Exception& e) {
                ADD_FAILURE() << "browser " << b << ": " << e.displayText();
            }
        });
    }
    for (auto& browser : browsers) browser.join();
    stop = true;
    broadcaster.join();

    for (int b = 0; b < 4; ++b) {
        ASSERT_TRUE(sockets[b]);
        sockets[b]->shutdown();
        try {
            for (int i = 0; i < 100000; ++i) {
                const WsFrame frame = receiveWsFrame(*sockets[b]);
                if (frame.opcode() == Poco::Net::WebSocket::FRAME_OP_CLOSE || frame.payload.empty()) break;
            }
        } catch (const Poco::Exception&) {
        }
        EXPECT_TRUE(waitForClients(registry, static_cast<std::size_t>(3 - b)));
        // Either form of the close line: ticks may have been skipped while the browser was busy.
        EXPECT_TRUE(log->waitFor("WS closed (clients left=" + std::to_string(3 - b)));
    }
    warner.join();

    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(pongs[b], kPings) << b;
        EXPECT_EQ(welcomes[b], 1) << b;
        EXPECT_EQ(registry.soloOwner(kinds[b]), nullptr) << kinds[b];
    }
    EXPECT_EQ(engine.soloJson(), R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":-1})");
    // Each browser owned one solo when it left.
    EXPECT_EQ(log->count("solo cleared: owning client disconnected"), 4) << log->dump();

    registry.setStopping();
    server->stopAccepting();
    registry.closeAll();
    EXPECT_TRUE(server->waitForHandlers(10000));
    UiAuth::resetForTesting();
}

} // namespace ws_handler_concurrency_test
} // namespace
