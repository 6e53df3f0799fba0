#pragma once

#include "web/LogLimiter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantorel {

// The answer to a connection or request refused for what its address holds already.
inline constexpr const char* kTooManyConnections = R"({"ok":false,"error":"too many connections -- try again later"})";

// What the control surface lets connections hold, in file descriptors and bytes. A connection costs no
// thread: only its descriptor and the bytes it holds (its head, its body, its reply). An address is an IPv4
// address, or an IPv6 /64 (a host on a LAN has as many addresses in its /64 as it likes); the machine itself
// is never counted per address. A connection is a stranger's until a head on it shows otherwise: its first
// head decides its class (a live session's cookie, a login, or neither), so that whoever connects from an
// address is judged by what it sends, never by the address alone. The bounds:
//  - connections open at once, all addresses together (`Bounds::connections`); when they are all taken, a
//    newcomer takes the place of the stranger's connection that has been quiet (no request under way) the
//    longest, whatever its address; a newcomer of the machine itself is let in all the same. An address
//    whose connection was closed that way before it had said anything takes no place from others for
//    `Bounds::silentEvictionPause`: strangers that hold more connections than the table has places and
//    reconnect as soon as one gives way would otherwise turn the whole table over faster than a newcomer's
//    head can arrive, and close the operators' newcomers with their own;
//  - strangers' connections of one address: `Bounds::perAddress`; a newcomer beyond them takes the place of
//    the one of that address quiet longest, and while all of them have a request under way it is let in
//    until its first head, which is refused when it is a stranger's; a login is never refused for its
//    address. Connections with a live session: twice as many per address; WebSockets are not among them;
//  - WebSockets: `Bounds::webSocketsPerAddress` for an address other than the machine itself and
//    `Bounds::webSocketsPerSession` for one login session, whichever addresses its tabs come from; the
//    machine itself's tabs are always let in;
//  - bytes held in memory (heads, bodies, replies): the first `kOwnBytes` of every connection are its own
//    (a browser's request and its reply piece, bounded with the table), what goes beyond them
//    `Bounds::requestBytes` for strangers' connections together and as much for live sessions' together,
//    none for the machine itself; a connection that needs more than its class's share leaves is refused,
//    and nobody else's place is taken for it, so that strangers filling their share keep out neither a
//    newcomer's head nor a login.
// A reverse proxy on this machine connects from loopback: its connection is the machine itself's until its
// first forwarded request, and from then on the client's the proxy names, with that client's bounds.
// Every admission, refusal and choice of who gives way costs O(log n) in the connections held.
// Thread-safe: the listener admits, connections release, requests decide their class and open WebSockets.
class ConnectionLimits {
public:
    struct Bounds {
        int connections = 16384;
        int perAddress = 6;
        int webSocketsPerAddress = 8;
        int webSocketsPerSession = 8;
        std::size_t requestBytes = 256u * 1024 * 1024;
        std::chrono::milliseconds silentEvictionPause{10000};
    };
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Bytes every connection holds without counting in a share: a browser's head, login body or reply piece.
    static constexpr std::size_t kOwnBytes = 16 * 1024;

    using Id = std::uint64_t;
    // Closes a connection that must make room: called with the limits' lock held, so it must only post.
    using Evict = std::function<void()>;
    // Whether bytes the connection was sent wait unread in the kernel: called with the limits' lock held,
    // so it must not block. The connection's descriptor stays open while it is counted here.
    using Waiting = std::function<bool()>;

    enum class Refusal {
        none,
        addressFull,
        loginAddressFull,
        sessionAddressFull,
        connectionsFull,
        silentEvicted,
        requestBytes,
    };
    enum class WebSocketRefusal { none, addressFull, sessionFull };
    // What a head on a connection shows of its sender.
    enum class Standing { stranger, login, session };

    // `now`: the clock the pause after a silent eviction is measured by.
    explicit ConnectionLimits(Bounds bounds, Now now = &Clock::now);
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    const Bounds& bounds() const { return bounds_; }
    // A new id, never 0, never one given before.
    static Id newId();
    // The address under which a peer's key is counted: an IPv6 address's /64 ("2001:db8:1:2::/64"), any
    // other key as it is.
    static std::string addressOf(const std::string& key);

    // A connection from the address `key` was accepted; `machineItself`: a loopback peer. Counted unless
    // refused; every admitted connection is released once. `waiting` (may be empty) is asked before a
    // connection that has not spoken is closed to make room.
    Refusal admit(Id id, const std::string& key, bool machineItself, Evict evict, Waiting waiting = {});
    // A request on the connection was forwarded by a proxy on this machine for `client`: the connection is
    // that client's from now on, its class decided again by the head (decide). A refusal means it was
    // released here, and must be answered 503 and closed.
    Refusal forwarded(Id id, const std::string& client);
    // What a head on the connection showed. The first head decides its class; a later one with a live
    // session makes a stranger's connection an operator's. A refusal means it was released here, and the
    // request must be answered 503 and the connection closed.
    Refusal decide(Id id, Standing standing);
    void release(Id id);
    // The connection has no request under way (waiting for one, or receiving its head): a stranger's may
    // then be closed to make room. A new connection is quiet.
    void setQuiet(Id id, bool quiet);
    // The first bytes came on the connection. Of the strangers' quiet connections, those that never sent a
    // byte give way before any that did: a full table turned over by connections that say nothing would
    // otherwise close a newcomer (an operator among them) before its first head could show who it is. A
    // connection chosen to give way whose bytes wait in the kernel, not yet read by a busy I/O thread, has
    // spoken all the same: it keeps its place and the next silent one goes. Each connection is asked once,
    // so that choosing stays O(log n) over the connections admitted.
    void spoke(Id id);
    // The connection becomes a WebSocket of `session` (empty for the machine itself's); refused, and nothing
    // counted, while its address or session holds as many as they may.
    WebSocketRefusal openWebSocket(Id id, const std::string& session);
    // The bytes the connection holds in memory now (its head, body and reply); false when what goes beyond
    // its own kOwnBytes does not fit in its class's share (the connection must close).
    bool holdBytes(Id id, std::size_t bytes);
    // Whether the connection still holds its place: false once it gave way to a newcomer or was released.
    bool holds(Id id) const;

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
    enum class Class { machineItself, session, stranger };
    struct Connection {
        std::string address;
        Class cls = Class::stranger;
        // A head has shown who sends on it.
        bool decided = false;
        bool quiet = true;
        bool spoke = false;
        std::uint64_t quietSince = 0;
        bool webSocket = false;
        std::string session;
        std::size_t bytes = 0;
        Evict evict;
        Waiting waiting;
    };
    using Order = std::set<std::pair<std::uint64_t, Id>>;
    struct Address {
        int strangers = 0;
        int sessions = 0;
        int webSockets = 0;
        // Its strangers' connections that may give way, the one quiet longest first.
        Order quiet;
    };
    using Connections = std::unordered_map<Id, Connection>;

    // Under the lock.
    bool givesWay(const Connection& c) const;
    // Where the connection stands in the order of who gives way: silent ones first, then the quiet longest.
    static std::uint64_t orderOf(const Connection& c);
    void indexLocked(Id id, const Connection& c);
    void unindexLocked(Id id, const Connection& c);
    void countLocked(Id id, Connection connection);
    void forgetLocked(Connections::iterator it);
    void spokeLocked(Id id, Connection& c);
    // Closes the stranger's connection quiet longest, of one address or of any; false when none may give way.
    // `silent`: set to the address of the connection closed when it had never sent a byte.
    bool evictLocked(const Order& order, Id except, std::string* silent = nullptr);
    // Closes the stranger's connection quiet longest of all to make room, and pauses its address when it had
    // never sent a byte; false when none may give way.
    bool makeRoomLocked(Clock::time_point now);
    // Whether the address lost a silent connection to a full table less than the pause ago; forgets the
    // pauses that have ended.
    bool pausedLocked(const std::string& address, Clock::time_point now);
    std::size_t& bytesOfLocked(Class cls);
    int heldByLocked(const std::string& address) const;

    const Bounds bounds_;
    const Now now_;
    mutable std::mutex mutex_;
    Connections connections_;
    std::unordered_map<std::string, Address> addresses_;
    Order quietStrangers_;
    int strangers_ = 0;
    int webSockets_ = 0;
    std::size_t strangerBytes_ = 0;
    std::size_t sessionBytes_ = 0;
    std::uint64_t quietSequence_ = 0;
    std::unordered_map<std::string, int> webSocketsPerSession_;
    // The addresses whose silent connection gave way to a full table, with when their pause ends; in the
    // order the pauses end, each address once.
    std::unordered_map<std::string, Clock::time_point> paused_;
    std::deque<std::pair<Clock::time_point, std::string>> pauseEnds_;
    LogLimiter refusalLines_;
};

} // namespace vantorel
