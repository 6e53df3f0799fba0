#pragma once

#include "web/LogLimiter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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
//    newcomer takes the place of a stranger's connection with no request under way, whatever its address, in
//    this order: one that has said nothing for longer than `Bounds::newcomerGrace` since its accept, the
//    oldest first; else the one quiet longest of those that sent a head before; else one whose first head
//    has not come whole within that grace from its first bytes; else the oldest of those still within
//    their grace, the silent first. A head the service itself is slow to read (its I/O threads busy) thus
//    costs its sender nothing while strangers idle between requests may go. A newcomer is never refused for
//    its address at the accept: its first head decides its class. The grace keeps strangers that reconnect as soon as they give way from closing the operators'
//    newcomers between their accept and their head; a newcomer of the machine itself is let in all the same;
//  - strangers' requests under way, all addresses together, logins apart: `Bounds::connections` less
//    `Bounds::newcomerReserve`; a stranger's head beyond them is refused. So strangers that keep requests
//    going (slow bodies, replies read slowly) never hold every place: one always gives way to a newcomer,
//    whose head then shows a live session's cookie or a login;
//  - strangers' logins whose bodies have not all come, all addresses together: a quarter of the reserve
//    (`readingLoginsBound`); a new login head takes the place of the one that waited for its body longest.
//    A browser sends the body with the head, so an operator's login is never the one that goes, and login
//    heads whose bodies never come hold no more of the reserve than that. A login whose body was read
//    waits for its password check, and the checks' queue bounds how many do;
//  - strangers' connections of one address: `Bounds::perAddress`; a newcomer beyond them takes the place of
//    the one of that address next in the order above, but never of one still within its grace (it may be an
//    operator's behind the same NAT or /64, its head on the way): then, and while all of them have a request
//    under way, it is let in until its first head, which is refused when it is a stranger's, up to twice the
//    share, beyond which the address's newcomers within their grace give way to each other, the oldest
//    first. Logins go up to twice the share. Connections with a live session: twice as many per address;
//    WebSockets are not among them;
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
        // How long a newcomer may take to send its first bytes before it gives way ahead of those that spoke.
        std::chrono::milliseconds newcomerGrace{200};
        // Places that strangers' requests under way never take (logins apart), at most a sixteenth of the
        // table: kept for newcomers until their first head, for live sessions and for the machine itself.
        int newcomerReserve = 64;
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
        strangersBusy,
        requestBytes,
    };
    enum class WebSocketRefusal { none, addressFull, sessionFull };
    // What a head on a connection shows of its sender.
    enum class Standing { stranger, login, session };

    // `now`: the clock a newcomer's grace is measured by.
    explicit ConnectionLimits(Bounds bounds, Now now = &Clock::now);
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    const Bounds& bounds() const { return bounds_; }
    // How many strangers' logins may wait for their bodies at once: a quarter of the reserve, at least one.
    int readingLoginsBound() const;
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
    // `bodyRead`: a login's body came whole with its head.
    Refusal decide(Id id, Standing standing, bool bodyRead = false);
    // The body of a login on the connection was read: it waits for its password check, whose queue bounds
    // how many do, and no longer gives way to another login's head.
    void loginBodyRead(Id id);
    void release(Id id);
    // The connection has no request under way (waiting for one, or receiving its head): a stranger's may
    // then be closed to make room. A new connection is quiet.
    void setQuiet(Id id, bool quiet);
    // The first bytes came on the connection. Of the strangers' quiet connections, those that have said
    // nothing past their grace give way first, then those that sent a head before (the one quiet longest
    // first), then those whose first head has not come whole within the grace from their first bytes, and
    // only then those within their grace, the silent before those whose head is coming: a full table
    // turned over by connections that say nothing, or that are refused at their heads and come back at
    // once, would otherwise close a newcomer (an operator among them) before its first head could show who
    // it is. A silent connection chosen to give way whose bytes wait in the kernel, not yet read by a busy
    // I/O thread, has spoken all the same: its head is coming, and the next one in the order goes. Each
    // connection is asked once, so that choosing stays O(log n) over the connections admitted.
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
        // A head was read on it; until then, once it spoke, its first head is coming (since spokeAt, its
        // place in the order of first bytes spokeSince).
        bool headSeen = false;
        std::uint64_t spokeSince = 0;
        Clock::time_point spokeAt{};
        // A login is under way on it (counted in loginsUnderWay_), its body still coming (in readingLogins_,
        // ordered by loginSince) or read and waiting for its password check.
        bool loginUnderWay = false;
        bool loginReading = false;
        std::uint64_t loginSince = 0;
        // Its place in the order of admissions, and when it was accepted (its grace runs from then).
        std::uint64_t admitted = 0;
        Clock::time_point accepted{};
        std::uint64_t quietSince = 0;
        bool webSocket = false;
        std::string session;
        std::size_t bytes = 0;
        Evict evict;
        Waiting waiting;
    };
    using Order = std::set<std::pair<std::uint64_t, Id>>;
    // Strangers' connections that may give way: those that never sent a byte in the order they were
    // admitted, those whose first head is coming in the order of their first bytes, and those that sent a
    // head before, the one quiet longest first.
    struct Quiet {
        Order silent;
        Order fresh;
        Order spoken;
        bool empty() const { return silent.empty() && fresh.empty() && spoken.empty(); }
        std::size_t size() const { return silent.size() + fresh.size() + spoken.size(); }
    };
    struct Address {
        int strangers = 0;
        int sessions = 0;
        int webSockets = 0;
        Quiet quiet;
    };
    using Connections = std::unordered_map<Id, Connection>;

    // Under the lock.
    bool givesWay(const Connection& c) const;
    void indexLocked(Id id, const Connection& c);
    void unindexLocked(Id id, const Connection& c);
    void countLocked(Id id, Connection connection);
    void forgetLocked(Connections::iterator it);
    void spokeLocked(Id id, Connection& c, Clock::time_point now);
    // The connection of `quiet` that gives way next, `except` aside: 0 when none may.
    // `sparesGrace`: one within its grace (silent since its accept, or its first head coming since its first
    // bytes) is never chosen.
    Id chooseLocked(const Quiet& quiet, Id except, Clock::time_point now, bool sparesGrace) const;
    // Closes the connection of `quiet` that gives way next; false when none may.
    bool evictLocked(const Quiet& quiet, Id except, Clock::time_point now, bool sparesGrace = false);
    // Forgets the connection and asks it to close.
    void closeLocked(Connections::iterator it);
    std::size_t& bytesOfLocked(Class cls);
    // Strangers' connections with a request under way other than a login, and how many there may be.
    int busyStrangersLocked() const;
    int busyStrangersBound() const;
    int reserveLocked() const;
    void loginEndedLocked(Id id, Connection& c);
    int heldByLocked(const std::string& address) const;

    const Bounds bounds_;
    const Now now_;
    mutable std::mutex mutex_;
    Connections connections_;
    std::unordered_map<std::string, Address> addresses_;
    Quiet quietStrangers_;
    int strangers_ = 0;
    int webSockets_ = 0;
    std::size_t strangerBytes_ = 0;
    std::size_t sessionBytes_ = 0;
    std::uint64_t quietSequence_ = 0;
    std::uint64_t admissions_ = 0;
    int loginsUnderWay_ = 0;
    Order readingLogins_;
    std::unordered_map<std::string, int> webSocketsPerSession_;
    LogLimiter refusalLines_;
};

} // namespace vantorel
