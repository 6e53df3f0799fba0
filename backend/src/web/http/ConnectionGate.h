#pragma once

#include "web/LogLimiter.h"

#include <Poco/Net/IPAddress.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vantorel {

// The answer to a connection the gate refuses.
inline constexpr const char* kTooManyConnections = R"({"ok":false,"error":"too many connections -- try again later"})";

// Who gets one of the HTTP server's workers, and who gives one back. The HTTP library gives every accepted
// connection a worker before it has read a byte of its request, and a connection keeps it for as long as the
// time-outs let it, so a client that opens enough connections would keep the operator out whatever the
// time-outs are. The gate is asked at accept time, with nothing but the peer's address to go by:
//  - the machine itself is always let in, whatever else is open;
//  - every other address is let in only while more than `kWorkersKeptForMachineItself` workers are not in
//    use, so that the machine itself always finds one, whoever holds the rest;
//  - an address that holds a live login session (a request came from there with a valid session cookie)
//    may hold `kConnectionsPerSessionAddress` connections: more than a stranger's, but not all, since a
//    stranger may share that address (the same NAT or proxy);
//  - any other address (a stranger's) may hold at most `kConnectionsPerStranger` connections, and all
//    strangers together at most half of the workers that WebSockets leave, so that the other half stays
//    for the operators;
//  - a newcomer that finds the strangers' share or every worker but the kept ones taken is let in all
//    the same when a stranger's connection holds nothing of value (waiting for its next request, or still
//    receiving a request's head) and its address holds at least two connections more than the newcomer's:
//    of those, one of the address that holds most gives way, the one that has waited longest (makeRoom).
//    So strangers who hold their share with requests of their own never keep an operator from logging in,
//    nor a browser with a live session from being answered at a new address, while strangers who come back
//    at once cannot take each other's places round and round: each such move leaves the share more evenly
//    spread over the addresses, until none is left to make. An operator's newcomer (an address with a live
//    session) goes before any stranger's connection that waits.
// A reverse proxy on this machine connects from loopback for clients elsewhere: at the first request
// that names such a client, the connection moves to that client's place (forwarded), bounds and all,
// and never again holds the workers kept for the machine itself.
// What was true at accept time changes as others come: tabs open WebSockets, the machine itself asks,
// sessions end. So the same bounds are asked again wherever a connection holds nothing of value (waiting
// for its next request, or still receiving a request's head): a stranger's connection gives its worker
// back while the strangers hold more than their share or fewer than the kept workers are free, and any
// connection beyond its address's bound gives way too (giveWay), whichever came first.
// A WebSocket holds its worker for as long as its tab is open. It needs a session (or the machine
// itself), so it is never counted as a stranger's, nor against its address's connections: a session's
// open WebSockets never keep its page from loading. An address other than the machine itself may hold
// `kWebSocketsPerAddress` of them, and all of them together leave twice the kept workers free of
// WebSockets and of requests that do not give way; the machine itself's are let in while that leaves the
// kept ones free (openWebSocket). So the machine's own tabs find workers whatever the others hold, and its
// page still loads beside them.
// Thread-safe: the listener admits, workers release and note sessions and WebSockets, all at once.
class ConnectionGate {
public:
    // A browser opens at most six connections to one server.
    static constexpr int kConnectionsPerStranger = 6;
    // Two browsers' worth: operators behind one address, WebSockets apart.
    static constexpr int kConnectionsPerSessionAddress = 12;
    // Enough for a page of the machine itself to load while every other worker is taken; the WebSocket
    // session keeps as many free of WebSockets.
    static constexpr int kWorkersKeptForMachineItself = 4;
    // A few operators' tabs behind one address; a tab that vanished without closing counts until its
    // session's silence limit.
    static constexpr int kWebSocketsPerAddress = 8;
    // Sessions noted for addresses at most; when full, the notes of ended sessions are forgotten, and a
    // note that still finds no room is not kept (that address then counts as a stranger's).
    static constexpr std::size_t kMaxNotedSessions = 4096;

    // Names one connection to the gate, for the calls that concern it alone (a stranger's connection that
    // may be asked to make room); 0 names none, and such a connection is only counted.
    using ConnectionId = std::uint64_t;
    // A new id for a connection, never 0, never one given before.
    static ConnectionId newConnectionId();
    // Wakes a connection that waits for bytes, so that it asks giveWay at once: called under the gate's
    // lock, so it must not call the gate. A connection forgets it (forgetWaiting) before its socket closes.
    using Wake = std::function<void()>;

    explicit ConnectionGate(int workers);
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    enum class Admission {
        machineItself,
        sessionAddress,
        stranger,
        // Refused:
        strangerAddressFull,
        sessionAddressFull,
        strangersFull,
        keptForMachineItself,
    };
    static bool admitted(Admission admission);

    // A connection from `peer` was accepted; counted as open unless refused. Every admitted connection is
    // released exactly once, with what it was admitted as and whether it became a WebSocket. A stranger's
    // connection given an id may later be asked to make room for a newcomer (giveWay tells it).
    Admission admit(const Poco::Net::IPAddress& peer, ConnectionId connection = 0, Wake wake = nullptr);
    // A request on a connection counted under `key` as `admission` was forwarded by a proxy on this machine
    // for the client `client` (its key): the connection leaves its place and is let in as that client's,
    // as a new connection would be. A refusal means it was released here and must close without serving
    // the request.
    Admission forwarded(const std::string& key, Admission admission, const std::string& client,
                        ConnectionId connection = 0);
    void release(const Poco::Net::IPAddress& peer, Admission admission, bool webSocket = false, bool quiet = false);
    void release(const std::string& key, Admission admission, bool webSocket, bool quiet, ConnectionId connection);
    // The connection admitted as `admission` now holds a WebSocket (at most once per connection).
    void webSocketOpened(const Poco::Net::IPAddress& peer, Admission admission);
    enum class WebSocketRefusal { none, addressFull, workersKept };
    // The same, only while its address holds fewer than `kWebSocketsPerAddress` (the machine itself has
    // no such bound) and the workers held by WebSockets (this one included) and by connections that do not
    // give way leave free `kWorkersKeptForMachineItself` for the machine itself, twice as many for any
    // other address; false, and nothing counted, otherwise (`why` says which).
    bool openWebSocket(const Poco::Net::IPAddress& peer, Admission admission);
    bool openWebSocket(const std::string& key, Admission admission, ConnectionId connection,
                       WebSocketRefusal* why = nullptr);
    // Connections that hold a worker and will not give it back: WebSockets, and requests under way other
    // than strangers'. A quiet connection (no request under way) is not among them.
    int firmlyHeldWorkers() const;

    // An admitted connection (not a WebSocket) has no request under way (`quiet`), or has one again.
    // Every change is told; the connection is released with the state last told.
    void setQuiet(Admission admission, bool quiet);
    // A stranger's connection with an id waits for (or is receiving) a request's head, holding nothing of
    // value (`awaiting`), or has read one. Only while it waits may it be asked to make room; of those that
    // wait, the one that has waited longest goes first. A new stranger's connection waits from admission.
    void awaitingHead(ConnectionId connection, const std::string& key, Admission admission, bool awaiting,
                      Wake wake = nullptr);
    // The connection's socket is about to close: it is never asked to make room, nor woken, again.
    void forgetWaiting(ConnectionId connection);
    // Asked by a connection that holds nothing of value now: whether it must close to give its worker
    // back. When it must, it is released here and then (it must not be released again); that is also so
    // when it was asked to make room for a newcomer.
    bool giveWay(const Poco::Net::IPAddress& peer, Admission admission, bool quiet);
    bool giveWay(const std::string& key, Admission admission, bool quiet, ConnectionId connection);
    // A connection let in as a stranger's carried the cookie of a live session: it is the operator's now.
    Admission promote(const Poco::Net::IPAddress& peer, Admission admission);
    Admission promote(const std::string& key, Admission admission, ConnectionId connection);

    // A request from `peer` (a client counted under `key`) carried the cookie of a live session: the
    // address is an operator's while that session lives.
    void noteSession(const Poco::Net::IPAddress& peer, const std::string& token);
    void noteSession(const std::string& key, const std::string& token);

    // Writes the warning for a refused connection, at most once per window for each address and reason,
    // naming the address it counts. The table of addresses is this gate's own and bounded, so that a flood
    // from many addresses writes a bounded number of lines and crowds out no other warning.
    void reportRefusal(const Poco::Net::IPAddress& peer, Admission admission);
    void reportRefusal(const std::string& key, Admission admission);

    // Most workers are taken: a kept-alive connection that waits idle should give its worker back soon.
    bool nearlyFull() const;
    // Whether a kept-alive connection admitted as `admission` should idle only briefly: while most workers
    // are taken, and for a stranger's also while the strangers' share is taken (other strangers wait).
    bool briefIdle(Admission admission) const;

    int openConnections() const;
    int strangerConnections() const;
    int webSockets() const;
    // WebSockets that the address other than the machine itself holds.
    int webSocketsOf(const std::string& key) const;
    // Connections the strangers may hold together now.
    int strangerShare() const;

    // The address as the gate keys it: an IPv4 peer on a dual-stack listener arrives IPv4-mapped.
    static std::string keyOf(const Poco::Net::IPAddress& peer);

    // Tests run their "strangers" on this machine: with the switch on, every loopback address but
    // 127.0.0.1 and ::1 counts as another machine's. Never set outside tests.
    static void countOtherLoopbackAddressesAsStrangersForTesting(bool on);

private:
    bool isMachineItself(const Poco::Net::IPAddress& peer, const std::string& key) const;
    // Under the lock: whether a session noted for the address still lives (ended ones are forgotten).
    bool holdsLiveSession(const std::string& key);
    // Under the lock.
    int strangerShareLocked() const;
    void forgetAddressConnection(const std::string& key);
    // Under the lock: lets in a connection of an address other than the machine itself, asking a waiting
    // stranger's connection to make room when that is what it takes.
    Admission admitRemoteLocked(const std::string& key, ConnectionId connection, Wake wake);
    // Under the lock: makes a waiting stranger's connection give way to a newcomer from `key` (an
    // operator's when `operatorNewcomer`): it is released, marked to go and woken, so that its worker is
    // free at once. False when none may.
    bool makeRoomLocked(const std::string& key, bool operatorNewcomer);
    // Under the lock: whether the connection is beyond a bound it must keep now.
    bool mustGiveWay(const std::string& key, Admission admission, bool quiet);
    void webSocketOpenedLocked(const std::string& key, Admission admission, ConnectionId connection);
    void releaseLocked(const std::string& key, Admission admission, bool webSocket, bool quiet);

    const int workers_;
    mutable std::mutex mutex_;
    int open_ = 0;
    int strangers_ = 0;
    int webSockets_ = 0;
    // Admitted connections other than WebSockets with no request under way.
    int quiet_ = 0;
    // Connections other than WebSockets that each address other than the machine itself holds.
    std::map<std::string, int> perAddress_;
    // WebSockets that each address other than the machine itself holds.
    std::map<std::string, int> webSocketsPerAddress_;
    // Strangers' connections waiting for a request's head: their address and when they began to (a
    // sequence number: the smallest has waited longest).
    struct Waiting {
        std::string key;
        std::uint64_t since;
        Wake wake;
    };
    std::map<ConnectionId, Waiting> waiting_;
    std::uint64_t waitSequence_ = 0;
    // Connections released to make room, not yet told (their next giveWay, or their release, is).
    std::set<ConnectionId> madeRoom_;
    std::map<std::string, std::set<std::string>> sessions_;
    std::size_t notedSessions_ = 0;
    LogLimiter refusalLines_;
};

} // namespace vantorel
