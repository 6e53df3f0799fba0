// Broadcasts, meter ticks, solo changes and clients coming and going, all at once: every client that
// stays connected receives every broadcast exactly once, and the registry stays consistent.
#include "web/WsClientRegistry.h"

#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
namespace ws_client_registry_concurrency_test {
using namespace vantorel;
using vantorel::test::connectWs;
using vantorel::test::receiveWsFrame;
using vantorel::test::waitForClients;
using vantorel::test::WsTestServer;

TEST(WsClientRegistryConcurrency, BroadcastsMetersAndChurnDoNotInterfere) {
    WsClientRegistry registry;
    WsTestServer server(registry);
    // Each stable client must see kBroadcasters × kPerBroadcaster = 3 × 150 = 450 broadcasts, no
    // more and no fewer.
    constexpr int kStable = 3;
    constexpr int kBroadcasters = 3;
    constexpr int kPerBroadcaster = 150;

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> stable;
    for (int i = 0; i < kStable; ++i) stable.push_back(connectWs(server.port(), "/ws?peer=s" + std::to_string(i)));
    ASSERT_TRUE(waitForClients(registry, kStable));

    std::atomic<bool> stop{false};
    std::vector<int> broadcastsSeen(kStable, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kStable; ++i) {
        readers.emplace_back([&, i] {
            for (;;) {
                auto frame = receiveWsFrame(*stable[i]);
                // "end" is sent only after every other thread has stopped, so it closes each
                // reader's stream. Meter ticks are not counted.
                if (frame.payload == "end") return;
                if (frame.payload.rfind("b:", 0) == 0) ++broadcastsSeen[i];
            }
        });
    }

    std::thread churn([&] {
        int n = 0;
        while (!stop.load()) {
            // Each visitor connects and shuts down at once, so clients are added and removed while
            // broadcasts run.
            auto visitor = connectWs(server.port(), "/ws?peer=v" + std::to_string(n++));
            visitor->shutdown();
        }
    });
    std::thread meters([&] {
        while (!stop.load()) {
            registry.sendMeters("m:tick");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread solos([&] {
        // This key is never registered, so solo ownership is exercised without any client behind
        // it.
        auto key = reinterpret_cast<WsSocketKey>(0x10);
        while (!stop.load()) {
            registry.setSoloOwner("mbc", key);
            registry.releaseSoloOwnership(key);
            (void)registry.hasClients();
        }
    });
    std::vector<std::thread> broadcasters;
    for (int b = 0; b < kBroadcasters; ++b) {
        broadcasters.emplace_back([&, b] {
            for (int i = 0; i < kPerBroadcaster; ++i) registry.broadcastAll("b:" + std::to_string(b) + ":" + std::to_string(i));
        });
    }
    for (auto& t : broadcasters) t.join();
    // The churn, meter and solo threads run until every broadcast has been sent, so they overlap
    // all of them.
    stop = true;
    churn.join();
    meters.join();
    solos.join();

    // Churned visitors may still be registered until their sessions remove them.
    ASSERT_TRUE(waitForClients(registry, kStable));
    registry.broadcastAll("end");
    for (auto& t : readers) t.join();
    for (int i = 0; i < kStable; ++i) EXPECT_EQ(broadcastsSeen[i], kBroadcasters * kPerBroadcaster) << i;
    // Every solo loop ends with a release, so no owner remains.
    EXPECT_EQ(registry.soloOwner("mbc"), nullptr);
}

} // namespace ws_client_registry_concurrency_test
} // namespace
