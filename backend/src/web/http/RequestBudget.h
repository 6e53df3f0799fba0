#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vantorel {

// How long one request may take and how many bytes may be read for it, kept on the reads of its
// connection alone, whatever those bytes are. Where a request's head starts and ends is read by the HTTP
// library one way and by anything that follows its bytes another (blank lines before the request line, a
// head that came in with the previous request), so nothing here looks at the bytes:
//  - a request's budget starts when its connection is accepted (the first request) or at the first read
//    after the previous request's handler returned, its reply sent (every later one), or when its head is
//    read, should the library have held all of it already;
//  - its head must have been read within `headTime`, and the whole request, head, body and chunk framing
//    alike, within `requestTime`, for every client and route, before and after login;
//  - at most `maxBytes` may be read for it;
//  - the budget ends when the handler returns, and is given up for the WebSocket's handshake, after which
//    the connection carries frames under the WebSocket's own rules until it closes.
// Not thread-safe: one connection is served by one thread.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds headTime;
        std::chrono::milliseconds requestTime;
        std::size_t maxBytes;
    };
    // The largest body a handler reads is 10 MiB; with its head and any chunk framing it fits in 12 MiB.
    static constexpr Limits kLimits{std::chrono::seconds(10), std::chrono::seconds(30), 12 * 1024 * 1024};

    enum class Verdict { pass, headTooSlow, requestTooSlow, requestTooLarge };

    // A connection accepted at `connectedAt`, under the limits in force then.
    explicit RequestBudget(Clock::time_point connectedAt);

    // A read of the connection is about to be made: the HTTP library reads only for a request, so between
    // requests this starts the next one's budget.
    void reading(Clock::time_point now);
    // `bytes` were read. Anything but pass means the connection must close.
    Verdict received(std::size_t bytes);

    // By when the next byte must have come: the head's deadline until the head is read, then the
    // request's; nothing between requests or after the WebSocket's handshake.
    std::optional<Clock::time_point> deadline() const;
    // Why the connection ends when nothing came by deadline().
    Verdict lateVerdict() const;
    // Waiting idle on a kept-alive connection for the next request to begin.
    bool idle() const { return state_ == State::idle; }

    // The HTTP library has read the request's head at `now`. `webSocketHandshake`: it is the WebSocket's
    // handshake on the WebSocket's route, and the budget is given up.
    void headRead(bool webSocketHandshake, Clock::time_point now);
    // The request's handler returned, its reply sent: the next read starts the next request's budget.
    void handlerReturned();

    // Why a verdict ends the connection, for the exception that ends it.
    std::string describe(Verdict verdict) const;

    // The limits new connections get. Tests shorten them to see a budget run out in a few seconds; never
    // set outside tests.
    static void setLimitsForTesting(const Limits& limits);
    static void resetLimitsForTesting();

private:
    enum class State { running, idle, released };

    Limits limits_;
    State state_ = State::running;
    bool headRead_ = false;
    Clock::time_point started_;
    std::size_t bytes_ = 0;
};

} // namespace vantorel
