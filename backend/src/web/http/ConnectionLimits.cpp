#include "web/http/ConnectionLimits.h"

#include "web/UiAuth.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>

namespace vantorel {

namespace {

std::atomic<ConnectionLimits::Id> lastId{0};

} // namespace

ConnectionLimits::ConnectionLimits(Bounds bounds) : bounds_(bounds) {}

ConnectionLimits::Id ConnectionLimits::newId() { return ++lastId; }

bool ConnectionLimits::holdsLiveSession(const std::string& key) {
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    auto& tokens = found->second;
    for (auto it = tokens.begin(); it != tokens.end();) {
        if (UiAuth::hasSession(*it)) return true;
        it = tokens.erase(it);
        --notedSessions_;
    }
    sessions_.erase(found);
    return false;
}

int ConnectionLimits::heldBy(const std::string& key) const {
    const auto found = perAddress_.find(key);
    return found == perAddress_.end() ? 0 : found->second;
}

ConnectionLimits::Refusal ConnectionLimits::admit(Id id, const std::string& key, bool machineItself, Evict evict) {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection connection;
    connection.key = key;
    connection.evict = std::move(evict);
    connection.quietSince = ++quietSequence_;
    if (machineItself) {
        // Always let in: a stranger's connection that holds nothing gives way when every place is taken.
        if (static_cast<int>(connections_.size()) >= bounds_.connections) makeRoomLocked(key, true, 0);
        connection.cls = Class::machineItself;
        countLocked(id, std::move(connection));
        return Refusal::none;
    }
    return admitRemoteLocked(id, connection);
}

ConnectionLimits::Refusal ConnectionLimits::admitRemoteLocked(Id id, Connection& connection) {
    const bool session = holdsLiveSession(connection.key);
    const int held = heldBy(connection.key);
    if (session && held >= 2 * bounds_.perAddress) return Refusal::sessionAddressFull;
    if (!session && held >= bounds_.perAddress) return Refusal::addressFull;
    if (static_cast<int>(connections_.size()) >= bounds_.connections &&
        !makeRoomLocked(connection.key, session, id)) {
        return Refusal::connectionsFull;
    }
    connection.cls = session ? Class::sessionAddress : Class::stranger;
    countLocked(id, std::move(connection));
    return Refusal::none;
}

void ConnectionLimits::countLocked(Id id, Connection connection) {
    if (connection.cls != Class::machineItself) ++perAddress_[connection.key];
    if (connection.cls == Class::stranger) ++strangers_;
    connections_[id] = std::move(connection);
}

bool ConnectionLimits::makeRoomLocked(const std::string& key, bool operatorNewcomer, Id except) {
    // A stranger's newcomer takes a place only from an address that keeps at least as many as it then
    // holds itself, so that strangers who come back at once only even their places out between them.
    const int mustHold = operatorNewcomer ? 1 : heldBy(key) + 2;
    auto chosen = connections_.end();
    int chosenHeld = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const Connection& c = it->second;
        if (it->first == except || c.cls != Class::stranger || !c.quiet || c.webSocket) continue;
        const int held = heldBy(c.key);
        if (held < mustHold) continue;
        if (chosen == connections_.end() || held > chosenHeld ||
            (held == chosenHeld && c.quietSince < chosen->second.quietSince)) {
            chosen = it;
            chosenHeld = held;
        }
    }
    if (chosen == connections_.end()) return false;
    Evict evict = std::move(chosen->second.evict);
    forgetLocked(chosen);
    if (evict) {
        try {
            evict();
        } catch (...) {
            // Its place is taken all the same; the connection ends at its next deadline.
        }
    }
    return true;
}

void ConnectionLimits::forgetLocked(std::unordered_map<Id, Connection>::iterator it) {
    Connection& c = it->second;
    bytes_ -= c.bytes;
    if (c.webSocket) {
        --webSockets_;
        if (c.cls != Class::machineItself) {
            const auto address = webSocketsPerAddress_.find(c.key);
            if (address != webSocketsPerAddress_.end() && --address->second <= 0) webSocketsPerAddress_.erase(address);
        }
        if (!c.session.empty()) {
            const auto session = webSocketsPerSession_.find(c.session);
            if (session != webSocketsPerSession_.end() && --session->second <= 0) webSocketsPerSession_.erase(session);
        }
    } else if (c.cls != Class::machineItself) {
        const auto address = perAddress_.find(c.key);
        if (address != perAddress_.end() && --address->second <= 0) perAddress_.erase(address);
        if (c.cls == Class::stranger) --strangers_;
    }
    connections_.erase(it);
}

ConnectionLimits::Refusal ConnectionLimits::forwarded(Id id, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    // Gone already: it made room for a newcomer and closes.
    if (it == connections_.end()) return Refusal::connectionsFull;
    if (it->second.cls != Class::machineItself && it->second.key == client) return Refusal::none;
    Connection moved;
    moved.key = client;
    moved.evict = std::move(it->second.evict);
    // A request is under way on it.
    moved.quiet = false;
    moved.quietSince = ++quietSequence_;
    forgetLocked(it);
    return admitRemoteLocked(id, moved);
}

void ConnectionLimits::release(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it != connections_.end()) forgetLocked(it);
}

void ConnectionLimits::setQuiet(Id id, bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second.quiet == quiet) return;
    it->second.quiet = quiet;
    if (quiet) it->second.quietSince = ++quietSequence_;
}

void ConnectionLimits::noteSession(Id id, const std::string& key, const std::string& token) {
    if (token.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = sessions_.find(key);
    if (known == sessions_.end() || known->second.count(token) == 0) {
        if (notedSessions_ >= kMaxNotedSessions) {
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                const std::string address = it->first;
                ++it;
                holdsLiveSession(address);
            }
        }
        if (notedSessions_ < kMaxNotedSessions && sessions_[key].insert(token).second) ++notedSessions_;
    }
    const auto it = connections_.find(id);
    if (it != connections_.end() && it->second.cls == Class::stranger && it->second.key == key) {
        it->second.cls = Class::sessionAddress;
        --strangers_;
    }
}

ConnectionLimits::WebSocketRefusal ConnectionLimits::openWebSocket(Id id, const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return WebSocketRefusal::addressFull;
    Connection& c = it->second;
    if (c.webSocket) return WebSocketRefusal::none;
    if (c.cls != Class::machineItself) {
        const auto address = webSocketsPerAddress_.find(c.key);
        if (address != webSocketsPerAddress_.end() && address->second >= bounds_.webSocketsPerAddress) {
            return WebSocketRefusal::addressFull;
        }
        if (!session.empty()) {
            const auto held = webSocketsPerSession_.find(session);
            if (held != webSocketsPerSession_.end() && held->second >= bounds_.webSocketsPerSession) {
                return WebSocketRefusal::sessionFull;
            }
        }
        // A tab needs a session, so it is never a stranger's, nor one of its address's connections: its
        // page still loads beside it.
        const auto address2 = perAddress_.find(c.key);
        if (address2 != perAddress_.end() && --address2->second <= 0) perAddress_.erase(address2);
        if (c.cls == Class::stranger) --strangers_;
        ++webSocketsPerAddress_[c.key];
        if (!session.empty()) ++webSocketsPerSession_[session];
    }
    c.webSocket = true;
    c.session = c.cls == Class::machineItself ? std::string() : session;
    c.quiet = false;
    ++webSockets_;
    return WebSocketRefusal::none;
}

bool ConnectionLimits::holdBytes(Id id, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return bytes == 0;
    Connection& c = it->second;
    if (c.cls == Class::machineItself) return true;
    if (bytes > c.bytes && bytes_ - c.bytes + bytes > bounds_.requestBytes) return false;
    bytes_ = bytes_ - c.bytes + bytes;
    c.bytes = bytes;
    return true;
}

void ConnectionLimits::reportRefusal(const std::string& key, Refusal refusal) {
    std::string reason;
    std::string why;
    switch (refusal) {
    case Refusal::addressFull:
        reason = "address";
        why = "it holds " + std::to_string(bounds_.perAddress) + " connections already without a login";
        break;
    case Refusal::sessionAddressFull:
        reason = "session-address";
        why = "it holds " + std::to_string(2 * bounds_.perAddress) +
              " connections already, the most for an address with a login";
        break;
    case Refusal::connectionsFull:
        reason = "connections";
        why = "the " + std::to_string(bounds_.connections) +
              " connections the service holds at once are taken, none by a stranger that could give way";
        break;
    case Refusal::requestBytes:
        reason = "bytes";
        why = "requests under way from other addresses than this machine hold " +
              std::to_string(bounds_.requestBytes / (1024 * 1024)) + " MiB already";
        break;
    case Refusal::none:
        return;
    }
    refusalLines_.write(Poco::Logger::get("vantorel.http"), Poco::Message::PRIO_WARNING,
                        "refused|" + key + "|" + reason, "refused a connection from " + key + ": " + why);
}

int ConnectionLimits::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

int ConnectionLimits::strangerConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangers_;
}

int ConnectionLimits::connectionsOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldBy(key);
}

int ConnectionLimits::webSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return webSockets_;
}

int ConnectionLimits::webSocketsOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = webSocketsPerAddress_.find(key);
    return found == webSocketsPerAddress_.end() ? 0 : found->second;
}

std::size_t ConnectionLimits::heldBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

} // namespace vantorel
