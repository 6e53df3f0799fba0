/*
 * Admits, counts and releases server connections by client address under one mutex, sharing a
 * fixed pool of workers between the machine itself (loopback), addresses with a live login
 * session, and strangers. An admitted connection may later be promoted, become a WebSocket, be
 * marked quiet, give way, or be evicted to make room for a newcomer, and each path ends in
 * releaseLocked, which undoes the counts its admission added. Evictions are remembered in
 * madeRoom_, so the evicted connection's own later release is not counted twice.
 */
#include "web/http/ConnectionGate.h"

#include "web/ClientAddress.h"
#include "web/UiAuth.h"

#include <algorithm>
#include <atomic>

namespace vantorel {

namespace {

std::atomic<bool> otherLoopbackIsStranger{false};
// Ids start at 1, because 0 means "no connection id" everywhere below.
std::atomic<ConnectionGate::ConnectionId> lastConnectionId{0};

// Mostly full: three quarters of the workers are taken.
bool mostOf(int taken, int workers) { return taken * 4 >= workers * 3; }

} // namespace

// At least two workers, whatever is asked.
ConnectionGate::ConnectionGate(int workers) : workers_(std::max(workers, 2)) {}

ConnectionGate::ConnectionId ConnectionGate::newConnectionId() { return ++lastConnectionId; }

// The other admissions are refusals: release, giveWay and openWebSocket ignore them, since nothing
// was counted.
bool ConnectionGate::admitted(Admission admission) {
    return admission == Admission::machineItself || admission == Admission::sessionAddress ||
           admission == Admission::stranger;
}

std::string ConnectionGate::keyOf(const Poco::Net::IPAddress& peer) { return ClientAddress::keyOf(peer); }

void ConnectionGate::countOtherLoopbackAddressesAsStrangersForTesting(bool on) { otherLoopbackIsStranger = on; }

bool ConnectionGate::isMachineItself(const Poco::Net::IPAddress& peer, const std::string& key) const {
    if (!UiAuth::isLoopbackAddress(peer)) return false;
    return !otherLoopbackIsStranger || key == "127.0.0.1" || key == "::1";
}

// Called under mutex_. Tokens whose session has ended are dropped on the way, which lowers
// notedSessions_, and an address left with none is forgotten; the first live token ends the
// search.
bool ConnectionGate::holdsLiveSession(const std::string& key) {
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

ConnectionGate::Admission ConnectionGate::admit(const Poco::Net::IPAddress& peer, ConnectionId connection, Wake wake) {
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    // Loopback peers are counted only in open_: never refused, never counted per address.
    if (isMachineItself(peer, key)) {
        ++open_;
        return Admission::machineItself;
    }
    return admitRemoteLocked(key, connection, std::move(wake));
}

ConnectionGate::Admission ConnectionGate::admitRemoteLocked(const std::string& key, ConnectionId connection,
                                                            Wake wake) {
    const bool session = holdsLiveSession(key);
    const auto known = perAddress_.find(key);
    const int held = known == perAddress_.end() ? 0 : known->second;
    // Per-address caps come first, because evicting someone else's connection would not lower this
    // address's count.
    if (session && held >= kConnectionsPerSessionAddress) return Admission::sessionAddressFull;
    if (!session && held >= kConnectionsPerStranger) return Admission::strangerAddressFull;
    // Each pass either admits or evicts one waiting stranger connection and checks again, so a
    // newcomer may free several places if both the stranger share and the kept workers are short.
    while (true) {
        Admission refusal;
        if (!session && strangers_ >= strangerShareLocked()) {
            refusal = Admission::strangersFull;
        } else if (open_ >= workers_ - kWorkersKeptForMachineItself) {
            // WebSockets and every other connection count: whatever holds the workers, the last ones stay free.
            refusal = Admission::keptForMachineItself;
        } else {
            break;
        }
        // A stranger's connection that holds nothing makes room: the place it gives up is the newcomer's,
        // so nothing more is held than before.
        if (!makeRoomLocked(key, session)) return refusal;
    }
    ++perAddress_[key];
    ++open_;
    if (session) return Admission::sessionAddress;
    ++strangers_;
    // A stranger with a connection id becomes a candidate for eviction until its request head
    // arrives.
    if (connection != 0) waiting_[connection] = {key, ++waitSequence_, std::move(wake)};
    return Admission::stranger;
}

// Evicts the waiting stranger connection whose address holds the most, the one waiting longest on
// a tie. Example: for an operator newcomer mustHold is 1, so any waiting stranger qualifies; for a
// stranger newcomer whose address holds 1, mustHold is 3, so an address holding 3 gives up one and
// is left with 2, as many as the newcomer then holds.
bool ConnectionGate::makeRoomLocked(const std::string& key, bool operatorNewcomer) {
    auto heldBy = [this](const std::string& address) {
        const auto found = perAddress_.find(address);
        return found == perAddress_.end() ? 0 : found->second;
    };
    // A stranger's newcomer takes a place only from an address that keeps at least as many as it then
    // holds itself.
    const int mustHold = operatorNewcomer ? 1 : heldBy(key) + 2;
    auto chosen = waiting_.end();
    int chosenHeld = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const int held = heldBy(it->second.key);
        if (held < mustHold) continue;
        if (chosen == waiting_.end() || held > chosenHeld ||
            (held == chosenHeld && it->second.since < chosen->second.since)) {
            chosen = it;
            chosenHeld = held;
        }
    }
    if (chosen == waiting_.end()) return false;
    madeRoom_.insert(chosen->first);
    // The evicted connection is released now and its id kept in madeRoom_, so its own later
    // release, giveWay or forwarded call only clears the mark.
    releaseLocked(chosen->second.key, Admission::stranger, false, false);
    if (chosen->second.wake) {
        try {
            chosen->second.wake();
        } catch (...) {
            // It asks at its next look all the same, within kGiveWayCheckMilliseconds.
        }
    }
    waiting_.erase(chosen);
    return true;
}

// Moves a connection's counts to the client address named by its request: released under the
// peer's key and admitted afresh under the client's, with no waiting entry. The admission is kept
// as it is when the key matches and the peer is not loopback. An evicted connection is not
// released again, only admitted anew.
ConnectionGate::Admission ConnectionGate::forwarded(const std::string& key, Admission admission,
                                                    const std::string& client, ConnectionId connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool releasedAlready = connection != 0 && madeRoom_.erase(connection) != 0;
    if (!releasedAlready && admission != Admission::machineItself && key == client) return admission;
    // The request is under way: neither quiet nor waiting for its head.
    waiting_.erase(connection);
    if (!releasedAlready) releaseLocked(key, admission, false, false);
    return admitRemoteLocked(client, 0, nullptr);
}

void ConnectionGate::release(const Poco::Net::IPAddress& peer, Admission admission, bool webSocket, bool quiet) {
    release(keyOf(peer), admission, webSocket, quiet, 0);
}

void ConnectionGate::release(const std::string& key, Admission admission, bool webSocket, bool quiet,
                             ConnectionId connection) {
    // Refusals were never counted, so there is nothing to undo.
    if (!admitted(admission)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Released already, when it was asked to make room.
    if (connection != 0 && madeRoom_.erase(connection) != 0) return;
    waiting_.erase(connection);
    releaseLocked(key, admission, webSocket, quiet);
}

// Caller holds mutex_. A WebSocket left the stranger and per-address connection counts when it
// opened, so only open_ and the WebSocket counts drop. quiet_ counts only operator and machine
// connections, as setQuiet ignores strangers.
void ConnectionGate::releaseLocked(const std::string& key, Admission admission, bool webSocket, bool quiet) {
    --open_;
    if (webSocket) {
        --webSockets_;
        if (admission != Admission::machineItself) {
            const auto found = webSocketsPerAddress_.find(key);
            if (found != webSocketsPerAddress_.end() && --found->second <= 0) webSocketsPerAddress_.erase(found);
        }
        return;
    }
    if (quiet && admission != Admission::stranger) --quiet_;
    if (admission == Admission::machineItself) return;
    if (admission == Admission::stranger) --strangers_;
    forgetAddressConnection(key);
}

void ConnectionGate::webSocketOpened(const Poco::Net::IPAddress& peer, Admission admission) {
    if (!admitted(admission)) return;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    webSocketOpenedLocked(key, admission, 0);
}

// The connection moves from its address's connection count to its WebSocket count and stops
// counting as a stranger's, so it is no longer a candidate for eviction.
void ConnectionGate::webSocketOpenedLocked(const std::string& key, Admission admission, ConnectionId connection) {
    ++webSockets_;
    if (admission == Admission::machineItself) return;
    ++webSocketsPerAddress_[key];
    // A kept-alive connection let in as a stranger's may carry the login that opens the WebSocket.
    if (admission == Admission::stranger) --strangers_;
    waiting_.erase(connection);
    forgetAddressConnection(key);
}

bool ConnectionGate::openWebSocket(const Poco::Net::IPAddress& peer, Admission admission) {
    return openWebSocket(keyOf(peer), admission, 0);
}

bool ConnectionGate::openWebSocket(const std::string& key, Admission admission, ConnectionId connection,
                                   WebSocketRefusal* why) {
    auto refuse = [why](WebSocketRefusal refusal) {
        if (why != nullptr) *why = refusal;
        return false;
    };
    if (!admitted(admission)) return refuse(WebSocketRefusal::workersKept);
    std::lock_guard<std::mutex> lock(mutex_);
    // Released already, to make room for a newcomer: it is on its way out.
    if (connection != 0 && madeRoom_.count(connection) != 0) return refuse(WebSocketRefusal::workersKept);
    const bool machineItself = admission == Admission::machineItself;
    if (!machineItself) {
        const auto held = webSocketsPerAddress_.find(key);
        if (held != webSocketsPerAddress_.end() && held->second >= kWebSocketsPerAddress) {
            return refuse(WebSocketRefusal::addressFull);
        }
    }
    // Counted against every worker in use, not against WebSockets alone: this connection is under way, and
    // as a stranger's it was not counted as held firmly until now. Other addresses leave the kept workers
    // free twice over, so that the machine itself's tabs find them whoever holds the rest.
    const int firm = open_ - strangers_ - quiet_ + (admission == Admission::stranger ? 1 : 0);
    const int keptFree = machineItself ? kWorkersKeptForMachineItself : 2 * kWorkersKeptForMachineItself;
    if (firm + keptFree > workers_) return refuse(WebSocketRefusal::workersKept);
    webSocketOpenedLocked(key, admission, connection);
    if (why != nullptr) *why = WebSocketRefusal::none;
    return true;
}

int ConnectionGate::firmlyHeldWorkers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ - strangers_ - quiet_;
}

// Counts operator and machine connections idle between requests; each true needs a later false, or
// the count drifts.
void ConnectionGate::setQuiet(Admission admission, bool quiet) {
    if (!admitted(admission) || admission == Admission::stranger) return;
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ += quiet ? 1 : -1;
}

// Caller holds mutex_. An address over its bound gives way, for instance once its login has lapsed
// and the stranger bound applies. The kept workers count as short only when open_ is past the
// limit, which admitted loopback connections can bring about.
bool ConnectionGate::mustGiveWay(const std::string& key, Admission admission, bool quiet) {
    if (admission == Admission::machineItself) return false;
    const int bound = holdsLiveSession(key) ? kConnectionsPerSessionAddress : kConnectionsPerStranger;
    const auto known = perAddress_.find(key);
    if (known != perAddress_.end() && known->second > bound) return true;
    const bool keptWorkersShort = open_ > workers_ - kWorkersKeptForMachineItself;
    if (admission == Admission::stranger) return keptWorkersShort || strangers_ > strangerShareLocked();
    // An operator's connection holds its worker while it serves; one that waits idle makes room.
    return quiet && keptWorkersShort;
}

void ConnectionGate::awaitingHead(ConnectionId connection, const std::string& key, Admission admission,
                                  bool awaiting, Wake wake) {
    // Only strangers with ids can be evicted; an evicted connection is not put back.
    if (connection == 0 || admission != Admission::stranger) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (madeRoom_.count(connection) != 0) return;
    if (awaiting) {
        // Each new wait takes a new sequence number, so a connection that waits again counts as
        // the newest and is the last chosen among equals.
        waiting_[connection] = {key, ++waitSequence_, std::move(wake)};
    } else {
        waiting_.erase(connection);
    }
}

void ConnectionGate::forgetWaiting(ConnectionId connection) {
    if (connection == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(connection);
}

bool ConnectionGate::giveWay(const Poco::Net::IPAddress& peer, Admission admission, bool quiet) {
    return giveWay(keyOf(peer), admission, quiet, 0);
}

// True tells the caller to close the connection; its counts are released already.
bool ConnectionGate::giveWay(const std::string& key, Admission admission, bool quiet, ConnectionId connection) {
    if (!admitted(admission)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // It made room for a newcomer, and was released then.
    if (connection != 0 && madeRoom_.erase(connection) != 0) return true;
    // Decided and counted under one lock: of many connections asking at once, only as many as are too
    // many go.
    if (!mustGiveWay(key, admission, quiet)) return false;
    waiting_.erase(connection);
    releaseLocked(key, admission, false, quiet);
    return true;
}

ConnectionGate::Admission ConnectionGate::promote(const Poco::Net::IPAddress& peer, Admission admission) {
    return promote(keyOf(peer), admission, 0);
}

ConnectionGate::Admission ConnectionGate::promote(const std::string& key, Admission admission,
                                                  ConnectionId connection) {
    // Only a stranger's connection changes, and only once its address holds a live session; its
    // per-address count stays, and it leaves the stranger count and the eviction candidates.
    if (admission != Admission::stranger) return admission;
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection != 0 && madeRoom_.count(connection) != 0) return admission;
    if (!holdsLiveSession(key)) return admission;
    --strangers_;
    waiting_.erase(connection);
    return Admission::sessionAddress;
}

void ConnectionGate::forgetAddressConnection(const std::string& key) {
    const auto found = perAddress_.find(key);
    // An address at zero is erased, so the map holds only addresses with connections.
    if (found != perAddress_.end() && --found->second <= 0) perAddress_.erase(found);
}

void ConnectionGate::noteSession(const Poco::Net::IPAddress& peer, const std::string& token) {
    noteSession(keyOf(peer), token);
}

void ConnectionGate::noteSession(const std::string& key, const std::string& token) {
    if (token.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = sessions_.find(key);
    if (known != sessions_.end() && known->second.count(token) != 0) return;
    // When the cap is reached, every address's ended tokens are pruned first; the key is copied
    // and the iterator moved on before each call, because the call may erase that address. A token
    // that still finds no room is not noted.
    if (notedSessions_ >= kMaxNotedSessions) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const std::string address = it->first;
            ++it;
            holdsLiveSession(address);
        }
        if (notedSessions_ >= kMaxNotedSessions) return;
    }
    if (sessions_[key].insert(token).second) ++notedSessions_;
}

void ConnectionGate::reportRefusal(const Poco::Net::IPAddress& peer, Admission admission) {
    reportRefusal(keyOf(peer), admission);
}

// Only the four full-gate refusals are logged; any other admission writes nothing.
void ConnectionGate::reportRefusal(const std::string& who, Admission admission) {
    std::string reason;
    std::string why;
    switch (admission) {
    case Admission::strangerAddressFull:
        reason = "address";
        why = "it holds " + std::to_string(kConnectionsPerStranger) + " connections already without a login";
        break;
    case Admission::sessionAddressFull:
        reason = "session-address";
        why = "it holds " + std::to_string(kConnectionsPerSessionAddress) +
              " connections already, the most for an address with a login";
        break;
    case Admission::strangersFull:
        reason = "strangers";
        why = "clients without a login hold their share of the workers already";
        break;
    case Admission::keptForMachineItself:
        reason = "kept";
        why = "the last workers are kept for this machine itself";
        break;
    default:
        return;
    }
    refusalLines_.write(Poco::Logger::get("vantorel.http"), Poco::Message::PRIO_WARNING,
                        "refused|" + who + "|" + reason, "refused a connection from " + who + ": " + why);
}

// For example, with 8 workers 6 open connections count as mostly full (24 >= 24), and 5 do not (20
// < 24).
bool ConnectionGate::nearlyFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOf(open_, workers_);
}

bool ConnectionGate::briefIdle(Admission admission) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // True when the gate is mostly full, or for a stranger's connection once strangers hold their
    // share.
    return mostOf(open_, workers_) || (admission == Admission::stranger && strangers_ >= strangerShareLocked());
}

int ConnectionGate::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int ConnectionGate::strangerConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangers_;
}

int ConnectionGate::webSockets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return webSockets_;
}

int ConnectionGate::webSocketsOf(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = webSocketsPerAddress_.find(key);
    return found == webSocketsPerAddress_.end() ? 0 : found->second;
}

int ConnectionGate::strangerShare() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangerShareLocked();
}

int ConnectionGate::strangerShareLocked() const {
    // Half of what WebSockets leave: a worker held by a tab serves nobody else's requests.
    return std::max(workers_ - webSockets_, 0) / 2;
}

} // namespace vantorel
