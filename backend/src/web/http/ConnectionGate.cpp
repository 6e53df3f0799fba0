#include "web/http/ConnectionGate.h"

#include "web/UiAuth.h"

#include <algorithm>
#include <atomic>

namespace vantorel {

namespace {

std::atomic<bool> otherLoopbackIsStranger{false};

// Mostly full: three quarters of the workers are taken.
bool mostOf(int taken, int workers) { return taken * 4 >= workers * 3; }

} // namespace

ConnectionGate::ConnectionGate(int workers) : workers_(std::max(workers, 2)), strangerShare_(workers_ / 2) {}

std::string ConnectionGate::keyOf(const Poco::Net::IPAddress& peer) {
    if (peer.family() == Poco::Net::IPAddress::IPv6 && peer.isIPv4Mapped()) {
        const auto* bytes = static_cast<const unsigned char*>(peer.addr());
        return Poco::Net::IPAddress(bytes + 12, 4).toString();
    }
    return peer.toString();
}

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
    if (isMachineItself(peer, key) || holdsLiveSession(key)) {
        ++open_;
        return Admission::operatorAddress;
    }
    int& held = perStranger_[key];
    if (held >= kConnectionsPerStranger) return Admission::strangerAddressFull;
    if (strangers_ >= strangerShare_) {
        if (held == 0) perStranger_.erase(key);
        return Admission::strangersFull;
    }
    ++held;
    ++strangers_;
    ++open_;
    return Admission::stranger;
}

void ConnectionGate::release(const Poco::Net::IPAddress& peer, Admission admission) {
    if (admission != Admission::operatorAddress && admission != Admission::stranger) return;
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    if (admission == Admission::operatorAddress) return;
    --strangers_;
    const auto found = perStranger_.find(keyOf(peer));
    if (found != perStranger_.end() && --found->second <= 0) perStranger_.erase(found);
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

bool ConnectionGate::nearlyFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOf(open_, workers_);
}

bool ConnectionGate::briefIdle(Admission admission) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOf(open_, workers_) || (admission == Admission::stranger && strangers_ >= strangerShare_);
}

int ConnectionGate::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int ConnectionGate::strangerConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangers_;
}

} // namespace vantorel
