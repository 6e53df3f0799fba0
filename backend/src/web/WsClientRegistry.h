#pragma once

#include "web/WsChannel.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel {

// A client is known by the address of its channel: the session, the dispatcher and the registry all hold
// the same shared channel, so its address names one connection for its whole life.
using WsSocketKey = const WsChannel*;

// One connected browser. Frames for it are queued from many threads (its own session, other sessions'
// broadcasts, the engine's broadcaster and meter sender) under sendMutex, and written by its connection.
class WsClient {
public:
    // A browser that lets frames wait beyond its channel's backlog for this long is disconnected.
    static constexpr std::chrono::milliseconds kSendTime{1000};

    // session: the login session that admitted a browser from another machine; empty for this machine's
    // browsers, which need none.
    WsClient(std::shared_ptr<WsChannel> socket, std::string peer, std::string session = {});
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Sends one text frame unless the client is dead; waits for the send mutex.
    void send(const std::string& text);
    // Queues one text frame; the caller holds sendMutex(). When the browser lets more than its channel's
    // backlog wait for kSendTime, or its connection is gone, the client is marked dead, its connection
    // shut down and one warning logged; nothing is thrown.
    void sendLocked(const std::string& text);
    // Sends a normal-closure close frame unless the client is dead or one was sent; swallows every error.
    void close();
    // Ends a browser whose login session has ended: its session handles nothing more it sends, and a close
    // frame tells the browser.
    void revoke();

    const std::shared_ptr<WsChannel>& socket() const { return socket_; }
    WsSocketKey key() const { return socket_.get(); }
    const std::string& peer() const { return peer_; }
    const std::string& session() const { return session_; }
    bool isRevoked() const { return revoked_.load(std::memory_order_acquire); }
    std::mutex& sendMutex() { return sendMutex_; }
    bool isDead() const { return dead_.load(std::memory_order_relaxed); }
    std::int64_t skippedTicks() const { return skipped_.load(std::memory_order_relaxed); }
    void countSkippedTick() { skipped_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::shared_ptr<WsChannel> socket_;
    std::string peer_;
    std::string session_;
    std::mutex sendMutex_;
    std::atomic<bool> dead_{false};
    std::atomic<bool> revoked_{false};
    bool closeSent_ = false; // under sendMutex_: a connection gets one close frame
    std::atomic<std::int64_t> skipped_{0};
};

// The process-wide table of open WebSocket clients. Its mutex is held only to copy or change the
// table, never while anything is sent, so a slow browser never holds up the others.
class WsClientRegistry {
public:
    // Registers with UiAuth, so that browsers admitted by a login session are closed when it ends.
    WsClientRegistry();
    ~WsClientRegistry();
    WsClientRegistry(const WsClientRegistry&) = delete;
    WsClientRegistry& operator=(const WsClientRegistry&) = delete;

    // Shutdown: set once, never cleared; sessions leave their loops when they see it.
    void setStopping() { stopping_.store(true, std::memory_order_relaxed); }
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    std::size_t clientCount() const { return clientCount_.load(std::memory_order_relaxed); }
    // The client test the engine's analyser asks (through the service) to pick its meter rate.
    bool hasClients() const { return clientCount() != 0; }

    // Session bookkeeping. Adding replaces an entry with the same socket.
    void addClient(std::shared_ptr<WsClient> client);
    void removeClient(WsSocketKey socket);
    // Removes every solo-owner entry that names the socket and returns their stage kinds in key order.
    std::vector<std::string> releaseSoloOwnership(WsSocketKey socket);

    void sendTo(WsSocketKey socket, const std::string& text);
    // Sends to every client except the one given (nullptr: to every client).
    void broadcast(WsSocketKey except, const std::string& text);
    void broadcastAll(const std::string& text);
    // The meter send that never waits: a client whose send mutex is busy or whose connection cannot take a
    // frame at once (WsChannel::canTakeAtOnce) misses this tick, which is counted on that client.
    void sendMeters(const std::string& text);
    void closeAll();
    // Revokes every client that the login session admitted.
    void closeSession(const std::string& session);

    // nullptr removes the kind's owner.
    void setSoloOwner(const std::string& kind, WsSocketKey socket);
    WsSocketKey soloOwner(const std::string& kind) const;

private:
    std::vector<std::shared_ptr<WsClient>> snapshot(WsSocketKey except) const;

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> clientCount_{0};
    mutable std::mutex mutex_;
    std::map<std::string, WsSocketKey> soloOwners_;
    std::unordered_map<WsSocketKey, std::shared_ptr<WsClient>> clients_;
    int sessionListener_ = 0;
};

} // namespace vantorel
