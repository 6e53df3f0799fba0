#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vantorel {

// How long one request may take, how many bytes may be read for it and how its reply must be taken, for
// every client and route, before and after login:
//  - its head must have been read within `headTime` and the whole request, head, body and chunk framing
//    alike, within `requestTime`, counted from the connection's accept for its first request and from the
//    first byte of each later one (a kept-alive connection's wait for its next request is not the request's);
//  - at most `maxBytes` may be read for it;
//  - its reply must be taken within `replyTime` of its first byte, after the first `replyGrace` at no less
//    than `replyFloorBytesPerSecond` on average, and with some progress every `replyStallTime`, or the
//    connection closes: a client that reads slowly or never holds nothing but its own connection.
// The WebSocket's frames are not requests: an open WebSocket keeps its own limits. Not thread-safe: one
// request is read on one connection's strand.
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
        std::chrono::milliseconds replyStallTime = std::chrono::seconds(10);
    };
    // The largest body a handler reads is 10 MiB; with its head and any chunk framing it fits in 12 MiB.
    static constexpr Limits kLimits{std::chrono::seconds(10), std::chrono::seconds(30), 12 * 1024 * 1024,
                                    std::chrono::seconds(30), std::chrono::seconds(2), kReplyFloorBytesPerSecond,
                                    std::chrono::seconds(10)};

    enum class Verdict { pass, headTooSlow, requestTooSlow, requestTooLarge };

    // A request that began at `start`, under the limits in force now.
    explicit RequestBudget(Clock::time_point start);

    Clock::time_point headDeadline() const;
    Clock::time_point requestDeadline() const;
    // `bytes` more were read for it. Anything but pass means the connection must close.
    Verdict received(std::size_t bytes);
    std::size_t bytesRead() const { return bytes_; }

    // The reply's first byte goes out at `now`.
    void replyStarts(Clock::time_point now);
    // `bytes` of the reply were taken at `now`.
    void replySent(std::size_t bytes, Clock::time_point now);
    // By when the next bytes of the reply must have been taken.
    Clock::time_point replyDeadline() const;

    const Limits& limits() const { return limits_; }
    // Why the connection ends, for its log line.
    std::string describe(Verdict verdict) const;
    std::string describeLateReply() const;

    // The limits new requests get. Tests shorten them to see a budget run out in a few seconds; never set
    // outside tests.
    static void setLimitsForTesting(const Limits& limits);
    static void resetLimitsForTesting();
    static Limits limitsInForce();

private:
    Limits limits_;
    Clock::time_point start_;
    std::size_t bytes_ = 0;
    Clock::time_point replyStart_;
    Clock::time_point lastProgress_;
    std::size_t replyBytes_ = 0;
};

} // namespace vantorel
