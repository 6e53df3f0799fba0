#include "web/http/ConnectionGate.h"

#include "web/ClientAddress.h"
#include "web/UiAuth.h"

#include <algorithm>
#include <atomic>

namespace vantorel {

namespace {

std::atomic<bool> otherLoopbackIsStranger{false};

// Mostly full: three quarters of the workers are taken.
bool mostOf(int taken, int workers) { return taken * 4 >= workers * 3; }

} // namespace

ConnectionGate::ConnectionGate(int workers) : workers_(std::max(workers, 2)) {}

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

ConnectionGate::Admission ConnectionGate::admit(const Poco::Net::IPAddress& peer) {
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    if (isMachineItself(peer, key)) {
        ++open_;
        return Admission::machineItself;
    }
    const bool session = holdsLiveSession(key);
    const auto known = perAddress_.find(key);
    const int held = known == perAddress_.end() ? 0 : known->second;
    if (session && held >= kConnectionsPerSessionAddress) return Admission::sessionAddressFull;
    if (!session && held >= kConnectionsPerStranger) return Admission::strangerAddressFull;
    if (!session && strangers_ >= strangerShareLocked()) return Admission::strangersFull;
    // WebSockets and every other connection count: whatever holds the workers, the last ones stay free.
    if (open_ >= workers_ - kWorkersKeptForMachineItself) return Admission::keptForMachineItself;
    ++perAddress_[key];
    ++open_;
    if (session) return Admission::sessionAddress;
    ++strangers_;
    return Admission::stranger;
}

void ConnectionGate::release(const Poco::Net::IPAddress& peer, Admission admission, bool webSocket, bool quiet) {
    if (!admitted(admission)) return;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked(key, admission, webSocket, quiet);
}

void ConnectionGate::releaseLocked(const std::string& key, Admission admission, bool webSocket, bool quiet) {
    --open_;
    if (webSocket) {
        --webSockets_;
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
    webSocketOpenedLocked(key, admission);
}

void ConnectionGate::webSocketOpenedLocked(const std::string& key, Admission admission) {
    ++webSockets_;
    if (admission == Admission::machineItself) return;
    // A kept-alive connection let in as a stranger's may carry the login that opens the WebSocket.
    if (admission == Admission::stranger) --strangers_;
    forgetAddressConnection(key);
}

bool ConnectionGate::openWebSocket(const Poco::Net::IPAddress& peer, Admission admission) {
    if (!admitted(admission)) return false;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted against every worker in use, not against WebSockets alone: this connection is under way, and
    // as a stranger's it was not counted as held firmly until now.
    const int firm = open_ - strangers_ - quiet_ + (admission == Admission::stranger ? 1 : 0);
    if (firm + kWorkersKeptForMachineItself > workers_) return false;
    webSocketOpenedLocked(key, admission);
    return true;
}

int ConnectionGate::firmlyHeldWorkers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ - strangers_ - quiet_;
}

void ConnectionGate::setQuiet(Admission admission, bool quiet) {
    if (!admitted(admission) || admission == Admission::stranger) return;
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ += quiet ? 1 : -1;
}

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

bool ConnectionGate::giveWay(const Poco::Net::IPAddress& peer, Admission admission, bool quiet) {
    if (!admitted(admission)) return false;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided and counted under one lock: of many connections asking at once, only as many as are too
    // many go.
    if (!mustGiveWay(key, admission, quiet)) return false;
    releaseLocked(key, admission, false, quiet);
    return true;
}

ConnectionGate::Admission ConnectionGate::promote(const Poco::Net::IPAddress& peer, Admission admission) {
    if (admission != Admission::stranger) return admission;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holdsLiveSession(key)) return admission;
    --strangers_;
    return Admission::sessionAddress;
}

void ConnectionGate::forgetAddressConnection(const std::string& key) {
    const auto found = perAddress_.find(key);
    if (found != perAddress_.end() && --found->second <= 0) perAddress_.erase(found);
}

void ConnectionGate::noteSession(const Poco::Net::IPAddress& peer, const std::string& token) {
    if (token.empty()) return;
    const std::string key = keyOf(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = sessions_.find(key);
    if (known != sessions_.end() && known->second.count(token) != 0) return;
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
    const std::string who = keyOf(peer);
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

bool ConnectionGate::nearlyFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOf(open_, workers_);
}

bool ConnectionGate::briefIdle(Admission admission) const {
    std::lock_guard<std::mutex> lock(mutex_);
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

int ConnectionGate::strangerShare() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangerShareLocked();
}

int ConnectionGate::strangerShareLocked() const {
    // Half of what WebSockets leave: a worker held by a tab serves nobody else's requests.
    return std::max(workers_ - webSockets_, 0) / 2;
}

} // namespace vantorel
