// The gate as the server uses it: the listener admits and reports refusals while workers note sessions,
// open WebSockets and release their connections, and sessions begin and end meanwhile. Every count is
// back at zero once everything is released, and the strangers never held more than their share.
#include "web/http/ConnectionGate.h"

#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;
using Admission = ConnectionGate::Admission;
using Poco::Net::IPAddress;

// Four threads each run 2000 rounds of admitting, marking, giving way and releasing against one
// shared gate, while a fifth thread keeps starting and ending sessions. After all threads are
// joined, every count must be back at zero, and the largest stranger count any worker saw must not
// pass half the workers.
TEST(ConnectionGateConcurrency, AdmissionsReleasesSessionsAndWebSocketsSideBySide) {
    // The session table is static and shared across tests, so it is reset here and again at the
    // end; otherwise sessions from another test could privilege addresses.
    UiAuth::resetForTesting();
    // Refusal lines go nowhere: the test is about the counts.
    Poco::Logger::get("vantorel.http").setLevel(Poco::Message::PRIO_ERROR);
    constexpr int kWorkers = 32;
    ConnectionGate gate(kWorkers);
    std::atomic<bool> stop{false};
    std::atomic<int> mostStrangers{0};

    struct Held {
        IPAddress peer;
        Admission admission;
        bool webSocket;
        bool quiet;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Each thread keeps up to ten connections open, so that together they meet every limit.
            std::vector<Held> held;
            for (int round = 0; round < 2000; ++round) {
                // Every fifth round comes from the machine itself. The others spread over seven
                // stranger addresses, offset by the thread number so that threads hit different
                // addresses in the same round: for thread 2, round 3, 1 + (3 + 2) % 7 = 6 gives
                // 192.0.2.6.
                const IPAddress peer(round % 5 == 0 ? "127.0.0.1" : "192.0.2." + std::to_string(1 + (round + t) % 7));
                const Admission admission = gate.admit(peer);
                if (!ConnectionGate::admitted(admission)) {
                    gate.reportRefusal(peer, admission);
                } else {
                    const int strangers = gate.strangerConnections();
                    // Raises mostStrangers to this sample only if it is larger. On failure
                    // compare_exchange_weak reloads `most`, so a bigger value stored by another
                    // thread ends the loop.
                    for (int most = mostStrangers.load();
                         strangers > most && !mostStrangers.compare_exchange_weak(most, strangers);) {
                    }
                    // Some become WebSockets (when the gate has room), some wait for their next request.
                    const bool webSocket = round % 3 == 0 && gate.openWebSocket(peer, admission);
                    // Only a connection that did not become a WebSocket can be quiet. The same two
                    // flags are handed back to giveWay and release later, so the gate takes each
                    // connection off as what it was counted as.
                    const bool quiet = !webSocket && round % 3 == 1;
                    if (quiet) gate.setQuiet(admission, true);
                    (void)gate.briefIdle(admission);
                    (void)gate.firmlyHeldWorkers();
                    held.push_back({peer, admission, webSocket, quiet});
                }
                // Connections that hold nothing of value ask whether they must give way; those that must are
                // released by the gate itself.
                for (auto it = held.begin(); it != held.end();) {
                    // WebSockets are never asked, and the asking happens on even rounds only. An
                    // entry that gave way is dropped without calling release, so each connection
                    // is released once.
                    if (!it->webSocket && round % 2 == 0 && gate.giveWay(it->peer, it->admission, it->quiet)) {
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Trims the oldest entry when more than ten are held, or on every fourth round, so
                // connections keep churning instead of piling up.
                if (held.size() > 10 || (!held.empty() && round % 4 == 0)) {
                    gate.release(held.front().peer, held.front().admission, held.front().webSocket, held.front().quiet);
                    held.erase(held.begin());
                }
            }
            // Whatever is still held after the last round is released, so that the final counts
            // can return to zero.
            for (const Held& connection : held) {
                gate.release(connection.peer, connection.admission, connection.webSocket, connection.quiet);
            }
        });
    }
    // The same stranger address keeps switching between holding a live session and not, while the
    // workers admit, promote and release connections from it.
    std::thread sessions([&] {
        while (!stop.load()) {
            const std::string token = UiAuth::createSession();
            gate.noteSession(IPAddress("192.0.2.3"), token);
            UiAuth::removeSession(token);
        }
    });
    for (auto& worker : workers) worker.join();
    // `stop` is set only after the workers finish, so sessions change for as long as the workload
    // runs.
    stop = true;
    sessions.join();

    EXPECT_EQ(gate.openConnections(), 0);
    EXPECT_EQ(gate.strangerConnections(), 0);
    EXPECT_EQ(gate.webSockets(), 0);
    EXPECT_EQ(gate.firmlyHeldWorkers(), 0);
    // mostStrangers is sampled after each admission, so this bounds the peaks the workers saw
    // rather than every instant.
    EXPECT_LE(mostStrangers.load(), kWorkers / 2);
    UiAuth::resetForTesting();
}

// Same workload with connection ids: proxied connections are re-keyed to their client, and waiting
// connections register wake callbacks a newcomer can trigger. The last check requires that at
// least one callback ran.
TEST(ConnectionGateConcurrency, NewcomersMakingRoomProxiesForwardingAndTabsSideBySide) {
    UiAuth::resetForTesting();
    Poco::Logger::get("vantorel.http").setLevel(Poco::Message::PRIO_ERROR);
    constexpr int kWorkers = 32;
    ConnectionGate gate(kWorkers);
    std::atomic<bool> stop{false};
    std::atomic<int> mostStrangers{0};
    std::atomic<int> mostTabs{0};
    std::atomic<int> woken{0};

    struct Held {
        std::string key;
        ConnectionGate::ConnectionId id;
        Admission admission;
        bool webSocket;
    };
    auto note = [](std::atomic<int>& most, int value) {
        for (int seen = most.load(); value > seen && !most.compare_exchange_weak(seen, value);) {
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            std::vector<Held> held;
            for (int round = 0; round < 2000; ++round) {
                // Every fourth round arrives from loopback as a proxy and is then forwarded to one
                // of three client keys. From then on, the client key is used for every call.
                const bool viaProxy = round % 4 == 0;
                const std::string address = viaProxy ? "127.0.0.1" : "192.0.2." + std::to_string(1 + (round + t) % 6);
                const ConnectionGate::ConnectionId id = ConnectionGate::newConnectionId();
                Admission admission = gate.admit(IPAddress(address), id, [&woken] { ++woken; });
                std::string key = address;
                if (ConnectionGate::admitted(admission) && viaProxy) {
                    // The first request names a client behind the proxy.
                    key = "198.51.100." + std::to_string(round % 3);
                    // forwarded can refuse, so its result replaces the admission and a refusal is
                    // reported under the client's key.
                    admission = gate.forwarded(address, admission, key, id);
                }
                if (!ConnectionGate::admitted(admission)) {
                    gate.reportRefusal(key, admission);
                } else {
                    note(mostStrangers, gate.strangerConnections());
                    // Some read a head and open a tab, some wait for their next request.
                    gate.awaitingHead(id, key, admission, false);
                    const bool webSocket = round % 3 == 0 && gate.openWebSocket(key, admission, id);
                    if (webSocket) note(mostTabs, gate.webSocketsOf(key));
                    if (!webSocket) gate.awaitingHead(id, key, admission, true, [&woken] { ++woken; });
                    held.push_back({key, id, admission, webSocket});
                }
                for (auto it = held.begin(); it != held.end();) {
                    // The id lets the gate tell which of an address's waiting connections it asked
                    // to make room.
                    if (!it->webSocket && gate.giveWay(it->key, it->admission, false, it->id)) {
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (held.size() > 10 || (!held.empty() && round % 4 == 1)) {
                    const Held& first = held.front();
                    // Only entries that are not WebSockets were registered as waiting, so only
                    // they are withdrawn from waiting before release.
                    if (!first.webSocket) gate.forgetWaiting(first.id);
                    gate.release(first.key, first.admission, first.webSocket, false, first.id);
                    held.erase(held.begin());
                }
            }
            for (const Held& connection : held) {
                gate.release(connection.key, connection.admission, connection.webSocket, false, connection.id);
            }
        });
    }
    std::thread sessions([&] {
        while (!stop.load()) {
            const std::string token = UiAuth::createSession();
            // One token is noted for a direct stranger address and for one of the forwarded client
            // keys alike.
            gate.noteSession("192.0.2.3", token);
            gate.noteSession("198.51.100.1", token);
            UiAuth::removeSession(token);
        }
    });
    for (auto& worker : workers) worker.join();
    stop = true;
    sessions.join();

    EXPECT_EQ(gate.openConnections(), 0);
    EXPECT_EQ(gate.strangerConnections(), 0);
    EXPECT_EQ(gate.webSockets(), 0);
    EXPECT_EQ(gate.firmlyHeldWorkers(), 0);
    EXPECT_LE(mostStrangers.load(), kWorkers / 2);
    // No address ever held more WebSockets than its per-address bound.
    EXPECT_LE(mostTabs.load(), ConnectionGate::kWebSocketsPerAddress);
    EXPECT_GT(woken.load(), 0) << "no newcomer ever needed room: the test did not reach the strangers' share";
    // Nothing is left waiting: a newcomer finds nobody to ask and the whole share free.
    for (int i = 0; i < kWorkers / 2; ++i) {
        EXPECT_EQ(gate.admit(IPAddress("203.0.113." + std::to_string(i / 6)), ConnectionGate::newConnectionId()),
                  Admission::stranger);
    }
    UiAuth::resetForTesting();
}
