/*
 * Tracks open WebSocket browsers and sends frames to them from any thread. Each WsClient
 * serializes its sends with its own send mutex and marks itself dead once a send fails or stalls.
 * The registry keys clients by channel address under one mutex, held only to copy or change the
 * table, so every send works on a snapshot of shared pointers. Ends of login sessions reach
 * closeSession through a UiAuth listener, and solo-owner entries map a stage kind to the one
 * socket that holds it.
 */
#include "web/WsClientRegistry.h"

#include "web/UiAuth.h"

#include <Poco/Logger.h>

namespace vantorel {

namespace {

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

} // namespace

WsClient::WsClient(std::shared_ptr<WsChannel> socket, std::string peer, std::string session)
    : socket_(std::move(socket)), peer_(std::move(peer)), session_(std::move(session)) {}

// dead_ is set before the shutdown, so later senders skip this client without waiting for its
// mutex.
void WsClient::sendLocked(const std::string& text) {
    if (socket_->sendText(text, kSendTime)) return;
    // A browser that takes nothing, or is gone, is cut off here, so the next broadcast does not wait for
    // it again.
    dead_.store(true, std::memory_order_relaxed);
    socket_->shutdown();
    Poco::Logger& logger = wsLogger();
    if (logger.warning()) {
        poco_warning(logger, "WS client " + peer_ + " stopped taking data (nothing taken for " +
                                 std::to_string(kSendTime.count() / 1000) +
                                 " s, or its connection is gone) -- disconnected, so the other browsers keep "
                                 "their meters");
    }
}

// Tests dead twice: cheaply before waiting for the mutex, and again under it, since another sender
// may have cut the client off meanwhile.
void WsClient::send(const std::string& text) {
    if (isDead()) return;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!isDead()) sendLocked(text);
}

// closeSent_ is read and set under sendMutex_, so concurrent calls queue at most one close frame.
void WsClient::close() {
    if (isDead()) return;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closeSent_) return;
    closeSent_ = true;
    socket_->sendClose();
}

void WsClient::revoke() {
    // Set first: a message that completes from here on is not handed on, whatever the browser does
    // with the close frame.
    revoked_.store(true, std::memory_order_release);
    close();
}

WsClientRegistry::WsClientRegistry() {
    // The listener captures this, so the destructor must remove it before the registry is gone.
    sessionListener_ = UiAuth::addSessionEndListener([this](const std::string& token) { closeSession(token); });
}

WsClientRegistry::~WsClientRegistry() { UiAuth::removeSessionEndListener(sessionListener_); }

void WsClientRegistry::addClient(std::shared_ptr<WsClient> client) {
    if (!client) return;
    std::lock_guard<std::mutex> lock(mutex_);
    WsSocketKey key = client->key();
    // An entry for the same channel is replaced. The count is published under the lock so
    // hasClients can read it without locking.
    clients_[key] = std::move(client);
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
}

void WsClientRegistry::removeClient(WsSocketKey socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(socket);
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
}

// Frees every kind the socket owned and returns those kinds, in map order, to the caller.
std::vector<std::string> WsClientRegistry::releaseSoloOwnership(WsSocketKey socket) {
    std::vector<std::string> kinds;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = soloOwners_.begin(); it != soloOwners_.end();) {
        if (it->second == socket) {
            kinds.push_back(it->first);
            it = soloOwners_.erase(it);
        } else {
            ++it;
        }
    }
    return kinds;
}

// Copies the shared pointers under the lock, so the clients stay alive and can be sent to after
// the lock is released.
std::vector<std::shared_ptr<WsClient>> WsClientRegistry::snapshot(WsSocketKey except) const {
    std::vector<std::shared_ptr<WsClient>> list;
    std::lock_guard<std::mutex> lock(mutex_);
    list.reserve(clients_.size());
    for (const auto& [key, client] : clients_) {
        if (except == nullptr || key != except) list.push_back(client);
    }
    return list;
}

void WsClientRegistry::sendTo(WsSocketKey socket, const std::string& text) {
    if (socket == nullptr) return;
    std::shared_ptr<WsClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(socket);
        if (it != clients_.end()) client = it->second;
    }
    if (client) client->send(text);
}

// Takes each client's send mutex in turn, so a stalling client holds up this broadcast for at most
// kSendTime before it is cut off and the loop goes on.
void WsClientRegistry::broadcast(WsSocketKey except, const std::string& text) {
    for (const auto& client : snapshot(except)) {
        if (client->isDead()) continue;
        std::lock_guard<std::mutex> lock(client->sendMutex());
        if (!client->isDead()) client->sendLocked(text);
    }
}

void WsClientRegistry::broadcastAll(const std::string& text) { broadcast(nullptr, text); }

void WsClientRegistry::sendMeters(const std::string& text) {
    for (const auto& client : snapshot(nullptr)) {
        if (client->isDead()) continue;
        // With try_to_lock, a client busy with another send misses this tick instead of delaying
        // the meters of the others.
        std::unique_lock<std::mutex> lock(client->sendMutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            client->countSkippedTick();
            continue;
        }
        if (client->isDead()) {
            client->countSkippedTick();
            continue;
        }
        if (client->socket()->canTakeAtOnce()) {
            client->sendLocked(text);
        } else {
            client->countSkippedTick();
        }
    }
}

void WsClientRegistry::closeAll() {
    for (const auto& client : snapshot(nullptr)) client->close();
}

// An empty session ends nothing, because local browsers carry none. Matching clients are collected
// under the lock and revoked after it, since revoke takes each client's send mutex.
void WsClientRegistry::closeSession(const std::string& session) {
    if (session.empty()) return;
    std::vector<std::shared_ptr<WsClient>> admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, client] : clients_) {
            if (client->session() == session) admitted.push_back(client);
        }
    }
    for (const auto& client : admitted) client->revoke();
}

void WsClientRegistry::setSoloOwner(const std::string& kind, WsSocketKey socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket != nullptr) {
        soloOwners_[kind] = socket;
    } else {
        soloOwners_.erase(kind);
    }
}

WsSocketKey WsClientRegistry::soloOwner(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = soloOwners_.find(kind);
    return it == soloOwners_.end() ? nullptr : it->second;
}

} // namespace vantorel
