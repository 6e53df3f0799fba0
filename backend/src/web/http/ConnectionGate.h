#pragma once

#include <Poco/Net/IPAddress.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vantorel {

// Who gets one of the HTTP server's workers. The HTTP library gives every accepted connection a worker
// before it has read a byte of its request, and a connection keeps it for as long as the time-outs let
// it, so a client that opens enough connections would keep the operator out whatever the time-outs are.
// The gate is asked at accept time, with nothing but the peer's address to go by:
//  - the machine itself and addresses that hold a live login session (a request came from there with a
//    valid session cookie) are operators: always let in, whatever else is open;
//  - any other address (a stranger's) may hold at most `kConnectionsPerStranger` connections, and all
//    strangers together at most half of the workers, so that the other half stays for the operators.
// An open WebSocket needs a session (or the machine itself), so every WebSocket belongs to an operator's
// address and is never counted against a stranger's share.
// Thread-safe: the listener admits, workers release and note sessions, all at once.
class ConnectionGate {
public:
    // A browser opens at most six connections to one server.
    static constexpr int kConnectionsPerStranger = 6;
    // Sessions noted for addresses at most; when full, the notes of ended sessions are forgotten, and a
    // note that still finds no room is not kept (that address then counts as a stranger's).
    static constexpr std::size_t kMaxNotedSessions = 4096;

    explicit ConnectionGate(int workers);
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    enum class Admission { operatorAddress, stranger, strangerAddressFull, strangersFull };

    // A connection from `peer` was accepted; counted as open unless refused (strangerAddressFull,
    // strangersFull). Every admitted connection is released exactly once.
    Admission admit(const Poco::Net::IPAddress& peer);
    void release(const Poco::Net::IPAddress& peer, Admission admission);

    // A request from `peer` carried the cookie of a live session: the address is an operator's while
    // that session lives.
    void noteSession(const Poco::Net::IPAddress& peer, const std::string& token);

    // Most workers are taken: a kept-alive connection that waits idle should give its worker back soon.
    bool nearlyFull() const;
    // Whether a kept-alive connection admitted as `admission` should idle only briefly: while most workers
    // are taken, and for a stranger's also while the strangers' share is taken (other strangers wait).
    bool briefIdle(Admission admission) const;

    int openConnections() const;
    int strangerConnections() const;

    // The address as the gate keys it: an IPv4 peer on a dual-stack listener arrives IPv4-mapped.
    static std::string keyOf(const Poco::Net::IPAddress& peer);

    // Tests run their "strangers" on this machine: with the switch on, every loopback address but
    // 127.0.0.1 and ::1 counts as another machine's. Never set outside tests.
    static void countOtherLoopbackAddressesAsStrangersForTesting(bool on);

private:
    bool isMachineItself(const Poco::Net::IPAddress& peer, const std::string& key) const;
    // Under the lock: whether a session noted for the address still lives (ended ones are forgotten).
    bool holdsLiveSession(const std::string& key);

    const int workers_;
    const int strangerShare_;
    mutable std::mutex mutex_;
    int open_ = 0;
    int strangers_ = 0;
    std::map<std::string, int> perStranger_;
    std::map<std::string, std::set<std::string>> sessions_;
    std::size_t notedSessions_ = 0;
};

} // namespace vantorel
