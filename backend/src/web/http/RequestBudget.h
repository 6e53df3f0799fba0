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
//    the connection carries frames under the WebSocket's own rules until it closes;
//  - its reply must be taken within `replyTime` of its first byte, and, after the first `replyGrace`, at no
//    less than `replyFloorBytesPerSecond` on average, or the connection closes: a client that reads slowly
//    cannot keep a worker in its send. The reply's clock runs until the next request begins (the HTTP
//    library sends the last of a reply after the handler returned).
// Not thread-safe: one connection is served by one thread.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;

    // A browser on a link of 64 kbit/s takes a reply faster than this floor; the largest asset (the
    // application's script, about 85 KB compressed) then arrives in about 11 s, well within the reply's time.
    static constexpr std::size_t kReplyFloorBytesPerSecond = 8 * 1024;
    struct Limits {
        std::chrono::milliseconds headTime;
        std::chrono::milliseconds requestTime;
        std::size_t maxBytes;
        std::chrono::milliseconds replyTime = std::chrono::seconds(30);
        std::chrono::milliseconds replyGrace = std::chrono::seconds(2);
        std::size_t replyFloorBytesPerSecond = kReplyFloorBytesPerSecond;
    };
    // The largest body a handler reads is 10 MiB; with its head and any chunk framing it fits in 12 MiB.
    static constexpr Limits kLimits{std::chrono::seconds(10), std::chrono::seconds(30), 12 * 1024 * 1024,
                                    std::chrono::seconds(30), std::chrono::seconds(2), kReplyFloorBytesPerSecond};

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
    // No request's head has been read yet: waiting for the next request, or still receiving its head.
    bool awaitingHead() const { return state_ == State::idle || (state_ == State::running && !headRead_); }
    // No byte of a request has come yet: the connection holds nothing of value.
    bool quiet() const { return state_ == State::idle || (state_ == State::running && !headRead_ && bytes_ == 0); }

    // Whether sends are replies to a request (not frames of a WebSocket).
    bool replying() const { return state_ != State::released; }
    // By when the next bytes of the reply must have been taken, the first call of a reply starting its clock.
    Clock::time_point replyDeadline(Clock::time_point now);
    // `bytes` of the reply were taken.
    void replySent(std::size_t bytes) { replyBytes_ += bytes; }
    // Why the connection ends when the reply was not taken by replyDeadline().
    std::string describeLateReply() const;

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
    bool replyStarted_ = false;
    Clock::time_point replyStart_;
    std::size_t replyBytes_ = 0;
};

} // namespace vantorel
