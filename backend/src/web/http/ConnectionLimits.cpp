#include "web/http/ConnectionLimits.h"

#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vantorel {

namespace {

std::atomic<ConnectionLimits::Id> lastId{0};

} // namespace

ConnectionLimits::ConnectionLimits(Bounds bounds, Now now) : bounds_(bounds), now_(std::move(now)) {}

ConnectionLimits::Id ConnectionLimits::newId() { return ++lastId; }

std::string ConnectionLimits::addressOf(const std::string& key) {
    if (key.find(':') == std::string::npos) return key;
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(key, address) || address.family() != Poco::Net::IPAddress::IPv6) return key;
    unsigned char bytes[16];
    std::memcpy(bytes, address.addr(), sizeof bytes);
    std::memset(bytes + 8, 0, 8);
    return Poco::Net::IPAddress(bytes, sizeof bytes).toString() + "/64";
}

bool ConnectionLimits::givesWay(const Connection& c) const {
    return c.cls == Class::stranger && c.quiet && !c.webSocket;
}

void ConnectionLimits::indexLocked(Id id, const Connection& c) {
    if (!givesWay(c)) return;
    Quiet& own = addresses_[c.address].quiet;
    if (c.spoke && !c.headSeen) {
        quietStrangers_.fresh.emplace(c.spokeSince, id);
        own.fresh.emplace(c.spokeSince, id);
    } else if (c.spoke) {
        quietStrangers_.spoken.emplace(c.quietSince, id);
        own.spoken.emplace(c.quietSince, id);
    } else {
        quietStrangers_.silent.emplace(c.admitted, id);
        own.silent.emplace(c.admitted, id);
    }
}

void ConnectionLimits::unindexLocked(Id id, const Connection& c) {
    if (!givesWay(c)) return;
    const auto address = addresses_.find(c.address);
    if (c.spoke && !c.headSeen) {
        quietStrangers_.fresh.erase({c.spokeSince, id});
        if (address != addresses_.end()) address->second.quiet.fresh.erase({c.spokeSince, id});
    } else if (c.spoke) {
        quietStrangers_.spoken.erase({c.quietSince, id});
        if (address != addresses_.end()) address->second.quiet.spoken.erase({c.quietSince, id});
    } else {
        quietStrangers_.silent.erase({c.admitted, id});
        if (address != addresses_.end()) address->second.quiet.silent.erase({c.admitted, id});
    }
}

std::size_t& ConnectionLimits::bytesOfLocked(Class cls) {
    return cls == Class::session ? sessionBytes_ : strangerBytes_;
}

int ConnectionLimits::reserveLocked() const {
    return std::min(bounds_.newcomerReserve, bounds_.connections / 16);
}

int ConnectionLimits::busyStrangersBound() const { return bounds_.connections - reserveLocked(); }

int ConnectionLimits::readingLoginsBound() const { return std::max(1, reserveLocked() / 4); }

int ConnectionLimits::busyStrangersLocked() const {
    return strangers_ - static_cast<int>(quietStrangers_.size()) -
           loginsUnderWay_;
}

void ConnectionLimits::loginEndedLocked(Id id, Connection& c) {
    if (!c.loginUnderWay) return;
    if (c.loginReading) readingLogins_.erase({c.loginSince, id});
    c.loginReading = false;
    c.loginUnderWay = false;
    --loginsUnderWay_;
}

int ConnectionLimits::heldByLocked(const std::string& address) const {
    const auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.strangers + found->second.sessions;
}

ConnectionLimits::Refusal ConnectionLimits::admit(Id id, const std::string& key, bool machineItself, Evict evict,
                                                  Waiting waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock, so that the order of admissions is the order of their times.
    const Clock::time_point now = now_();
    Connection connection;
    connection.evict = std::move(evict);
    connection.quietSince = ++quietSequence_;
    connection.admitted = ++admissions_;
    connection.accepted = now;
    const bool full = static_cast<int>(connections_.size()) >= bounds_.connections;
    if (machineItself) {
        // Always let in: a stranger's quiet connection gives way when every place is taken.
        if (full) evictLocked(quietStrangers_, 0, now);
        connection.cls = Class::machineItself;
        connection.decided = true;
        countLocked(id, std::move(connection));
        return Refusal::none;
    }
    connection.address = addressOf(key);
    const auto address = addresses_.find(connection.address);
    bool madeRoom = false;
    if (address != addresses_.end() && address->second.strangers >= bounds_.perAddress) {
        // The address holds its strangers' share: its own connection next in the order gives way, which
        // frees a place in the table too, but never one still within its grace, which may be an operator's
        // behind the same address whose head is on its way. When none may, the newcomer is let in until its
        // first head shows who it is, up to twice the share; beyond that the address's newcomers within
        // their grace give way to each other, the oldest first.
        madeRoom = evictLocked(address->second.quiet, 0, now, true);
        if (!madeRoom && address->second.strangers >= 2 * bounds_.perAddress) {
            madeRoom = evictLocked(address->second.quiet, 0, now);
        }
    }
    // Whatever the address: who it is shows in its head.
    if (full && !madeRoom && !evictLocked(quietStrangers_, 0, now)) return Refusal::connectionsFull;
    connection.waiting = std::move(waiting);
    countLocked(id, std::move(connection));
    return Refusal::none;
}

void ConnectionLimits::countLocked(Id id, Connection connection) {
    if (connection.cls != Class::machineItself) {
        Address& address = addresses_[connection.address];
        if (connection.cls == Class::stranger) {
            ++address.strangers;
            ++strangers_;
        } else {
            ++address.sessions;
        }
    }
    indexLocked(id, connection);
    connections_[id] = std::move(connection);
}

ConnectionLimits::Id ConnectionLimits::chooseLocked(const Quiet& quiet, Id except, Clock::time_point now,
                                                    bool sparesGrace) const {
    auto first = [except](const Order& order) -> Id {
        auto it = order.begin();
        if (it != order.end() && it->second == except) ++it;
        return it == order.end() ? 0 : it->second;
    };
    // The silent are in the order of their admissions, and so of their accepts, and those whose first head
    // is coming in the order of their first bytes: when the first of either is within its grace, all are.
    const Id silent = first(quiet.silent);
    if (silent != 0) {
        const auto it = connections_.find(silent);
        if (it != connections_.end() && now - it->second.accepted >= bounds_.newcomerGrace) return silent;
    }
    const Id spoken = first(quiet.spoken);
    if (spoken != 0) return spoken;
    const Id fresh = first(quiet.fresh);
    if (fresh != 0) {
        const auto it = connections_.find(fresh);
        if (it != connections_.end() && now - it->second.spokeAt >= bounds_.newcomerGrace) return fresh;
    }
    if (sparesGrace) return 0;
    return silent != 0 ? silent : fresh;
}

bool ConnectionLimits::evictLocked(const Quiet& quiet, Id except, Clock::time_point now, bool sparesGrace) {
    for (;;) {
        const Id chosen = chooseLocked(quiet, except, now, sparesGrace);
        if (chosen == 0) return false;
        const auto it = connections_.find(chosen);
        if (it == connections_.end()) return false;
        Connection& c = it->second;
        // A silent one whose first bytes wait unread spoke already: it moves among those that spoke, once.
        if (!c.spoke && c.waiting) {
            Waiting waiting = std::move(c.waiting);
            bool hasBytes = false;
            try {
                hasBytes = waiting();
            } catch (...) {
            }
            if (hasBytes) {
                // Its head is coming: it has the grace of one whose first bytes came just now.
                spokeLocked(chosen, c, now);
                continue;
            }
        }
        closeLocked(it);
        return true;
    }
}

void ConnectionLimits::closeLocked(Connections::iterator it) {
    Evict evict = std::move(it->second.evict);
    forgetLocked(it);
    if (evict) {
        try {
            evict();
        } catch (...) {
            // Its place is taken all the same; the connection ends at its next deadline.
        }
    }
}

void ConnectionLimits::forgetLocked(Connections::iterator it) {
    const Id id = it->first;
    Connection& c = it->second;
    unindexLocked(id, c);
    loginEndedLocked(id, c);
    if (c.cls != Class::machineItself) bytesOfLocked(c.cls) -= c.bytes;
    if (!c.session.empty()) {
        const auto session = webSocketsPerSession_.find(c.session);
        if (session != webSocketsPerSession_.end() && --session->second <= 0) webSocketsPerSession_.erase(session);
    }
    if (c.webSocket) --webSockets_;
    if (c.cls != Class::machineItself) {
        const auto address = addresses_.find(c.address);
        if (address != addresses_.end()) {
            Address& a = address->second;
            if (c.webSocket) {
                --a.webSockets;
            } else if (c.cls == Class::stranger) {
                --a.strangers;
            } else {
                --a.sessions;
            }
            if (a.strangers <= 0 && a.sessions <= 0 && a.webSockets <= 0 && a.quiet.empty()) addresses_.erase(address);
        }
        if (!c.webSocket && c.cls == Class::stranger) --strangers_;
    }
    connections_.erase(it);
}

ConnectionLimits::Refusal ConnectionLimits::forwarded(Id id, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    // Gone already: it made room for a newcomer and closes.
    if (it == connections_.end()) return Refusal::connectionsFull;
    const std::string address = addressOf(client);
    if (it->second.cls != Class::machineItself && it->second.address == address) return Refusal::none;
    Connection moved;
    moved.address = address;
    moved.evict = std::move(it->second.evict);
    // A request is under way on it; its head decides its class.
    moved.quiet = false;
    moved.spoke = true;
    moved.headSeen = true;
    moved.quietSince = ++quietSequence_;
    forgetLocked(it);
    countLocked(id, std::move(moved));
    return Refusal::none;
}

ConnectionLimits::Refusal ConnectionLimits::decide(Id id, Standing standing, bool bodyRead) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return Refusal::connectionsFull;
    Connection& c = it->second;
    if (c.cls == Class::machineItself || c.webSocket) return Refusal::none;
    const bool first = !c.decided;
    c.decided = true;
    Address& address = addresses_[c.address];
    if (standing == Standing::session && c.cls == Class::stranger) {
        if (address.sessions >= 2 * bounds_.perAddress) {
            if (!first) return Refusal::none; // it stays a stranger's, as it was let in
            forgetLocked(it);
            return Refusal::sessionAddressFull;
        }
        unindexLocked(id, c);
        loginEndedLocked(id, c);
        strangerBytes_ -= c.bytes;
        sessionBytes_ += c.bytes;
        c.cls = Class::session;
        --address.strangers;
        --strangers_;
        ++address.sessions;
        return Refusal::none;
    }
    if (c.cls != Class::stranger) return Refusal::none;
    if (standing == Standing::stranger && busyStrangersLocked() > busyStrangersBound()) {
        // Strangers' requests leave the last places to newcomers, whose heads may show an operator.
        forgetLocked(it);
        return Refusal::strangersBusy;
    }
    if (first) {
        // A login goes beyond its address's share, so that an operator behind a stranger's address (a NAT,
        // a LAN's /64) still gets in; until its body is read a login head holds a place, so an address's
        // logins and strangers together hold twice its share at most.
        const int share = standing == Standing::login ? 2 * bounds_.perAddress : bounds_.perAddress;
        if (address.strangers > share) {
            // Let in beyond its address's share until now: another of the address's may give way (never
            // one within its grace, which may be an operator's), else it goes.
            if (!evictLocked(address.quiet, id, now_(), true)) {
                forgetLocked(it);
                return standing == Standing::login ? Refusal::loginAddressFull : Refusal::addressFull;
            }
        }
    }
    if (standing == Standing::login && !c.quiet && !c.loginUnderWay) {
        // Strangers' logins whose bodies are still coming hold a quarter of the reserve at most, the rest
        // is kept for newcomers and live sessions; a new login takes the place of the one that waited for
        // its body longest. A browser sends the body with the head, so an operator's login waits for it no
        // time at all, and login heads whose bodies never come cannot keep it out. Once read, a login
        // waits for its password check, and the checks' queue bounds how many do.
        c.loginUnderWay = true;
        ++loginsUnderWay_;
        if (bodyRead) return Refusal::none;
        if (static_cast<int>(readingLogins_.size()) >= readingLoginsBound()) {
            const auto oldest = connections_.find(readingLogins_.begin()->second);
            if (oldest == connections_.end()) {
                readingLogins_.erase(readingLogins_.begin());
            } else {
                closeLocked(oldest);
            }
        }
        c.loginReading = true;
        c.loginSince = ++quietSequence_;
        readingLogins_.emplace(c.loginSince, id);
    }
    return Refusal::none;
}

void ConnectionLimits::loginBodyRead(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.loginReading) return;
    readingLogins_.erase({it->second.loginSince, id});
    it->second.loginReading = false;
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
    unindexLocked(id, it->second);
    it->second.quiet = quiet;
    if (quiet) {
        it->second.quietSince = ++quietSequence_;
        loginEndedLocked(id, it->second);
    } else {
        // A request under way came in bytes.
        it->second.spoke = true;
        it->second.headSeen = true;
        it->second.waiting = nullptr;
    }
    indexLocked(id, it->second);
}

void ConnectionLimits::spoke(Id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second.spoke) return;
    spokeLocked(id, it->second, now_());
}

void ConnectionLimits::spokeLocked(Id id, Connection& c, Clock::time_point now) {
    unindexLocked(id, c);
    c.spoke = true;
    c.spokeSince = ++quietSequence_;
    c.spokeAt = now;
    c.waiting = nullptr;
    indexLocked(id, c);
}

ConnectionLimits::WebSocketRefusal ConnectionLimits::openWebSocket(Id id, const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return WebSocketRefusal::addressFull;
    Connection& c = it->second;
    if (c.webSocket) return WebSocketRefusal::none;
    if (c.cls != Class::machineItself) {
        Address& address = addresses_[c.address];
        if (address.webSockets >= bounds_.webSocketsPerAddress) return WebSocketRefusal::addressFull;
        if (!session.empty()) {
            const auto held = webSocketsPerSession_.find(session);
            if (held != webSocketsPerSession_.end() && held->second >= bounds_.webSocketsPerSession) {
                return WebSocketRefusal::sessionFull;
            }
        }
        // A tab needs a session, so it is never a stranger's, nor one of its address's connections: its
        // page still loads beside it.
        unindexLocked(id, c);
        loginEndedLocked(id, c);
        if (c.cls == Class::stranger) {
            --address.strangers;
            --strangers_;
        } else {
            --address.sessions;
        }
        ++address.webSockets;
        if (!session.empty()) ++webSocketsPerSession_[session];
        c.session = session;
    }
    c.webSocket = true;
    c.quiet = false;
    // Its descriptor goes to the WebSocket, which never gives way.
    c.waiting = nullptr;
    ++webSockets_;
    return WebSocketRefusal::none;
}

bool ConnectionLimits::holds(Id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.find(id) != connections_.end();
}

bool ConnectionLimits::holdBytes(Id id, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return bytes == 0;
    Connection& c = it->second;
    if (c.cls == Class::machineItself) return true;
    // What a browser's request holds is the connection's own, bounded with the table; only what goes
    // beyond it is counted in its class's share.
    const std::size_t charged = bytes > kOwnBytes ? bytes - kOwnBytes : 0;
    std::size_t& total = bytesOfLocked(c.cls);
    if (charged > c.bytes && total - c.bytes + charged > bounds_.requestBytes) return false;
    total = total - c.bytes + charged;
    c.bytes = charged;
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
    case Refusal::loginAddressFull:
        reason = "login-address";
        why = "it holds " + std::to_string(2 * bounds_.perAddress) +
              " connections already, logins under way among them, the most for an address without a session";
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
    case Refusal::strangersBusy:
        reason = "strangers-busy";
        why = "requests of other addresses than this machine's without a session are under way on " +
              std::to_string(busyStrangersBound()) +
              " connections already, the rest kept for newcomers";
        break;
    case Refusal::requestBytes:
        reason = "bytes";
        why = "connections of its kind hold " + std::to_string(bounds_.requestBytes / (1024 * 1024)) +
              " MiB already";
        break;
    case Refusal::none:
        return;
    }
    const std::string address = addressOf(key);
    refusalLines_.write(Poco::Logger::get("vantorel.http"), Poco::Message::PRIO_WARNING,
                        "refused|" + address + "|" + reason, "refused a connection from " + address + ": " + why);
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
    return heldByLocked(addressOf(key));
}

int ConnectionLimits::webSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return webSockets_;
}

int ConnectionLimits::webSocketsOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = addresses_.find(addressOf(key));
    return found == addresses_.end() ? 0 : found->second.webSockets;
}

std::size_t ConnectionLimits::heldBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangerBytes_ + sessionBytes_;
}

} // namespace vantorel
