#pragma once

#include "web/LogLimiter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace vantorel {

// The answer to a connection or request refused for what its address holds already.
inline constexpr const char* kTooManyConnections = R"({"ok":false,"error":"too many connections -- try again later"})";

// What the control surface lets connections hold, in file descriptors and bytes. A connection costs no
// thread: only its descriptor and the bytes it has sent that are not answered yet. So the bounds are:
//  - connections open at once, all addresses together (`Bounds::connections`); when they are all taken, a
//    newcomer of the machine itself or of an address with a live session takes the place of a stranger's
//    connection that holds nothing (no request under way), the one that has waited longest, of the
//    address that holds most; a stranger's newcomer only from an address that holds at least two more
//    than its own;
//  - connections of one address other than the machine itself: `Bounds::perAddress`, twice as many for an
//    address where a live session was seen (a stranger may share it, behind the same NAT or proxy); its
//    WebSockets are not among them;
//  - WebSockets: `Bounds::webSocketsPerAddress` for an address other than the machine itself and
//    `Bounds::webSocketsPerSession` for one login session, whichever addresses its tabs come from; the
//    machine itself's tabs are always let in;
//  - bytes of requests held in memory (heads and bodies being read) for all addresses but the machine
//    itself together: `Bounds::requestBytes`.
// A reverse proxy on this machine connects from loopback: its connection is the machine itself's until its
// first forwarded request, and from then on the client's the proxy names, with that client's bounds.
// Who sends a request (the machine itself, a live session, a stranger) is decided again for each request
// (RequestIdentity); these bounds are about what a connection holds between requests.
// Thread-safe: the listener admits, connections release, requests note sessions and WebSockets.
class ConnectionLimits {
public:
    struct Bounds {
        int connections = 16384;
        int perAddress = 6;
        int webSocketsPerAddress = 8;
        int webSocketsPerSession = 8;
        std::size_t requestBytes = 256u * 1024 * 1024;
    };
    // Sessions noted for addresses at most; when full, the notes of ended sessions are forgotten, and a note
    // that still finds no room is not kept (that address then counts as a stranger's).
    static constexpr std::size_t kMaxNotedSessions = 4096;

    using Id = std::uint64_t;
    // Closes a connection that must make room: called with the limits' lock held, so it must only post.
    using Evict = std::function<void()>;

    enum class Refusal {
        none,
        addressFull,
        sessionAddressFull,
        connectionsFull,
        requestBytes,
    };
    enum class WebSocketRefusal { none, addressFull, sessionFull };

    explicit ConnectionLimits(Bounds bounds);
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    const Bounds& bounds() const { return bounds_; }
    // A new id, never 0, never one given before.
    static Id newId();

    // A connection from the address `key` was accepted; `machineItself`: a loopback peer. Counted unless
    // refused; every admitted connection is released once.
    Refusal admit(Id id, const std::string& key, bool machineItself, Evict evict);
    // A request on the connection was forwarded by a proxy on this machine for `client`: the connection is
    // that client's from now on, counted as a new connection of its address would be. A refusal means it
    // was released here, and must be answered 503 and closed.
    Refusal forwarded(Id id, const std::string& client);
    void release(Id id);
    // The connection has no request under way (waiting for one, or receiving its head): a stranger's may
    // then be closed to make room. A new connection is quiet.
    void setQuiet(Id id, bool quiet);
    // A request on the connection carried the cookie of a live session: its address is an operator's while
    // that session lives, and the connection is no stranger's any more.
    void noteSession(Id id, const std::string& key, const std::string& token);
    // The connection becomes a WebSocket of `session` (empty for the machine itself's); refused, and nothing
    // counted, while its address or session holds as many as they may.
    WebSocketRefusal openWebSocket(Id id, const std::string& session);
    // The bytes the connection holds in memory for the request it reads now; false when that would take
    // the addresses other than the machine itself beyond their bound (the connection must close).
    bool holdBytes(Id id, std::size_t bytes);

    // Writes the warning for a refused connection at most once per window for each address and reason,
    // with the count of that address's refusals since.
    void reportRefusal(const std::string& key, Refusal refusal);

    int openConnections() const;
    int strangerConnections() const;
    int connectionsOf(const std::string& key) const;
    int webSockets() const;
    int webSocketsOf(const std::string& key) const;
    std::size_t heldBytes() const;

private:
    enum class Class { machineItself, sessionAddress, stranger };
    struct Connection {
        std::string key;
        Class cls = Class::stranger;
        bool quiet = true;
        std::uint64_t quietSince = 0;
        bool webSocket = false;
        std::string session;
        std::size_t bytes = 0;
        Evict evict;
    };

    // Under the lock.
    bool holdsLiveSession(const std::string& key);
    int heldBy(const std::string& key) const;
    Refusal admitRemoteLocked(Id id, Connection& connection);
    bool makeRoomLocked(const std::string& key, bool operatorNewcomer, Id except);
    void countLocked(Id id, Connection connection);
    void forgetLocked(std::unordered_map<Id, Connection>::iterator it);

    const Bounds bounds_;
    mutable std::mutex mutex_;
    std::unordered_map<Id, Connection> connections_;
    int strangers_ = 0;
    int webSockets_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t quietSequence_ = 0;
    std::map<std::string, int> perAddress_;
    std::map<std::string, int> webSocketsPerAddress_;
    std::map<std::string, int> webSocketsPerSession_;
    std::map<std::string, std::set<std::string>> sessions_;
    std::size_t notedSessions_ = 0;
    LogLimiter refusalLines_;
};

} // namespace vantorel
