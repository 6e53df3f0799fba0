// What connections may hold, as the server uses it: the listener admits from one thread while connections
// on others forward, decide their class by a head, turn into WebSockets, hold bytes and release, and newcomers make
// strangers' quiet connections give way. No bound is ever passed, and every count is back at zero once
// everything is released. The handler threads beside: tasks of every class submitted from several threads
// all run, the open classes never on more than their share of the threads, and a pool stopped while tasks
// are still submitted drops what waits and joins.
#include "web/http/ConnectionLimits.h"
#include "web/http/HandlerPool.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace connection_limits_concurrency_test {
using namespace vantorel;

namespace {

void noteMost(std::atomic<int>& most, int value) {
    for (int seen = most.load(); value > seen && !most.compare_exchange_weak(seen, value);) {
    }
}

} // namespace

TEST(ConnectionLimitsConcurrency, AdmissionsForwardsSessionsWebSocketsAndEvictionsSideBySide) {
    UiAuth::resetForTesting();
    // Refusal lines go nowhere: the test is about the counts.
    Poco::Logger::get("vantorel.http").setLevel(Poco::Message::PRIO_ERROR);
    ConnectionLimits::Bounds bounds;
    bounds.connections = 40;
    bounds.perAddress = 4;
    bounds.webSocketsPerAddress = 3;
    bounds.webSocketsPerSession = 2;
    bounds.requestBytes = 64 * 1024;
    ConnectionLimits limits(bounds);
    std::atomic<int> mostOpen{0};
    std::atomic<int> mostOfOneAddress{0};
    std::atomic<int> mostWebSocketsOfOneAddress{0};
    std::atomic<int> evictions{0};

    struct Held {
        ConnectionLimits::Id id;
        std::shared_ptr<std::atomic<bool>> evicted;
    };
    std::vector<std::thread> connections;
    for (int t = 0; t < 4; ++t) {
        connections.emplace_back([&, t] {
            // Each thread keeps up to twelve connections open, so that together they meet every bound.
            std::vector<Held> held;
            for (int round = 0; round < 2000; ++round) {
                const bool machineItself = round % 7 == 0;
                const std::string key = machineItself ? "127.0.0.1" : "192.0.2." + std::to_string(1 + (round + t) % 6);
                const ConnectionLimits::Id id = ConnectionLimits::newId();
                auto evicted = std::make_shared<std::atomic<bool>>(false);
                // Called with the limits' lock held: it only notes, as the server's only posts.
                const auto refusal = limits.admit(id, key, machineItself, [evicted, &evictions] {
                    evicted->store(true);
                    ++evictions;
                });
                if (refusal != ConnectionLimits::Refusal::none) {
                    limits.reportRefusal(key, refusal);
                } else {
                    noteMost(mostOpen, limits.openConnections());
                    noteMost(mostOfOneAddress, limits.connectionsOf(key));
                    // Most newcomers' first bytes come before their head is whole; the others say nothing yet.
                    if (round % 4 != 3) limits.spoke(id);
                    switch (round % 5) {
                    case 0: // a request under way, its head and body held
                        limits.setQuiet(id, false);
                        if (limits.decide(id, ConnectionLimits::Standing::stranger) != ConnectionLimits::Refusal::none) {
                            evicted->store(true); // released by the limits themselves
                            break;
                        }
                        (void)limits.holdBytes(id, 1024u * static_cast<std::size_t>(1 + round % 9));
                        break;
                    case 1: // a proxy on this machine forwards for a client
                        if (machineItself && (limits.forwarded(id, "198.51.100." + std::to_string(round % 3)) !=
                                                  ConnectionLimits::Refusal::none ||
                                              limits.decide(id, ConnectionLimits::Standing::login) !=
                                                  ConnectionLimits::Refusal::none)) {
                            evicted->store(true); // released by the limits themselves
                        }
                        break;
                    case 2: // an operator's tab
                        limits.setQuiet(id, false);
                        if (limits.decide(id, ConnectionLimits::Standing::session) != ConnectionLimits::Refusal::none) {
                            evicted->store(true);
                            break;
                        }
                        if (limits.openWebSocket(id, "session-" + std::to_string(round % 3)) ==
                            ConnectionLimits::WebSocketRefusal::none) {
                            noteMost(mostWebSocketsOfOneAddress, limits.webSocketsOf(key));
                        }
                        break;
                    default: // waiting for its next request
                        limits.setQuiet(id, true);
                        break;
                    }
                    held.push_back({id, evicted});
                }
                // Every third round the oldest goes, given way or not (a release after an eviction is a no-op).
                if (held.size() > 12 || (round % 3 == 0 && !held.empty())) {
                    limits.release(held.front().id);
                    held.erase(held.begin());
                }
            }
            for (const Held& h : held) limits.release(h.id);
        });
    }
    for (auto& thread : connections) thread.join();

    // The machine itself always gets in, so the total may pass the bound only by its own connections.
    EXPECT_LE(mostOpen.load(), bounds.connections + 4 * 13);
    // An address holds its strangers' share (and one each thread has just let in, before its head is
    // read) beside twice as many with a live session.
    EXPECT_LE(mostOfOneAddress.load(), 3 * bounds.perAddress + 4);
    EXPECT_LE(mostWebSocketsOfOneAddress.load(), bounds.webSocketsPerAddress);
    EXPECT_EQ(limits.openConnections(), 0);
    EXPECT_EQ(limits.strangerConnections(), 0);
    EXPECT_EQ(limits.webSockets(), 0);
    EXPECT_EQ(limits.heldBytes(), 0u);
    for (int a = 1; a <= 6; ++a) EXPECT_EQ(limits.connectionsOf("192.0.2." + std::to_string(a)), 0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(limits.connectionsOf("198.51.100." + std::to_string(c)), 0);
}

TEST(HandlerPoolConcurrency, TasksFromManyThreadsAllRunAndTheOpenClassesKeepToTheirShare) {
    std::atomic<int> ran{0};
    std::atomic<int> openNow{0};
    std::atomic<int> mostOpen{0};
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 500;
    int openShare = 0;
    {
        HandlerPool pool(6, "test-handler");
        openShare = pool.openClassThreads();
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kPerSubmitter; ++i) {
                    const auto priority = static_cast<HandlerPool::Priority>((i + s) % HandlerPool::kPriorities);
                    const bool open =
                        priority == HandlerPool::Priority::login || priority == HandlerPool::Priority::rest;
                    EXPECT_TRUE(pool.submit(priority, [&, open, i] {
                        struct Leave {
                            std::atomic<int>& now;
                            bool open;
                            ~Leave() {
                                if (open) --now;
                            }
                        } leave{openNow, open};
                        if (open) noteMost(mostOpen, ++openNow);
                        if (i % 50 == 0) throw std::runtime_error("a handler that throws ends only itself");
                        ++ran;
                    }));
                    (void)pool.waiting();
                    (void)pool.running();
                }
            });
        }
        for (auto& thread : submitters) thread.join();
        // Everything submitted runs: wait for the queues to drain, bounded.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((pool.waiting() > 0 || pool.running() > 0) && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(pool.waiting(), 0u) << "tasks still waiting after 60 s";
        pool.stop();
        EXPECT_TRUE(pool.join(30000));
    }
    EXPECT_EQ(ran.load(), kSubmitters * kPerSubmitter - kSubmitters * (kPerSubmitter / 50)) << "all but those that threw";
    EXPECT_GE(openShare, 1);
    EXPECT_LE(mostOpen.load(), openShare);
}

TEST(HandlerPoolConcurrency, AStopWhileTasksAreSubmittedDropsWhatWaitsAndJoins) {
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    HandlerPool pool(4, "test-handler");
    std::vector<std::thread> submitters;
    std::atomic<bool> go{false};
    for (int s = 0; s < 4; ++s) {
        submitters.emplace_back([&, s] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                if (!pool.submit(static_cast<HandlerPool::Priority>((i + s) % HandlerPool::kPriorities), [&] { ++ran; })) {
                    ++refused;
                }
            }
        });
    }
    go = true;
    pool.stop();
    for (auto& thread : submitters) thread.join();
    EXPECT_TRUE(pool.join(30000));
    EXPECT_EQ(pool.running(), 0);
    EXPECT_LE(ran.load() + refused.load(), 4 * 2000);
    EXPECT_FALSE(pool.submit(HandlerPool::Priority::machineItself, [] {}));
}

} // namespace connection_limits_concurrency_test
} // namespace
