#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace vantorel {

// Tells a server that has stopped taking the stream, or takes less of it than the stream's rate, from one
// that keeps up. A send only hands bytes to the kernel, and the server's kernel acknowledges what it can
// buffer whether or not the server reads it: either kernel queues seconds to minutes of a stream. What
// shows the server's program reading is the far end of the room it offers (the bytes acknowledged plus its
// receive window): that end moves on as the program reads and stays where it is while it does not (but for
// a creep of a fraction of what arrives, the kernel's own accounting). The watch compares how far it moved
// with what the stream handed over. One per connection, used by the stream's worker alone.
//
// A server's kernel gives room back to a program that reads slowly in large steps, once a good part of its
// buffer is free and the stream's probes of the closed window find it: on loopback a server that reads half
// the stream shows next to nothing for ten seconds and more, then a step. So a server that kept up on this
// connection until it took next to nothing for 5 s has stopped; one that never kept up, or was already
// behind, is given time to show such steps (it is then too slow, with the rate it took on the connection)
// before it counts as taking nothing.
//
// Legend: handed = bytes given to the socket (acknowledged + waiting); edge = the far end of the server's
// room (acknowledged + window; acknowledged alone where the kernel does not tell the window); slack =
// edge - handed, the room still free; lag = the most slack seen - slack now: what the server's program is
// behind by, whichever kernel holds it.
class ServerTakeWatch {
public:
    using Clock = std::chrono::steady_clock;

    // What one look at the connection saw.
    struct Look {
        std::uint64_t acknowledged = 0;
        std::uint64_t waiting = 0;
        std::uint64_t window = 0;
        bool windowKnown = false;
    };

    enum class Verdict {
        Takes,       // keeps up, or cannot be judged yet
        TookNothing, // behind, and took next to nothing for nothingSeconds()
        TooSlow,     // takes, but less than the stream: takenKbps() over takenSeconds()
    };

    // A server that never kept up on this connection is given this long of taking next to nothing to show
    // that it reads at all.
    static constexpr std::chrono::seconds kNeverKeptUpLimit{20};
    // Behind by this many seconds of the stream, a server that still takes is too slow for it.
    static constexpr int kFarBehindSeconds = 10;
    // The span over which the rate a server took is measured.
    static constexpr std::chrono::seconds kRateSpan{30};

    // One look at `now`, for a stream of `streamBytesPerSecond`; `limit` is how long a server that kept up
    // may take next to nothing before it counts as stopped.
    Verdict look(Clock::time_point now, const Look& seen, std::uint64_t streamBytesPerSecond,
                 std::chrono::nanoseconds limit);
    // Why a connection whose send got no byte through for `limit` is given up (the socket and both
    // kernels are full): TooSlow when the server, never keeping up, took a share of what it was given,
    // else TookNothing.
    Verdict blockedSend(Clock::time_point now, const Look& seen, std::uint64_t streamBytesPerSecond,
                        std::chrono::nanoseconds limit);

    // For TookNothing's words: the whole seconds it took next to nothing for.
    std::int64_t nothingSeconds() const noexcept { return nothingSeconds_; }
    // For TooSlow's words: what the server took, in kbps, what the stream carried meanwhile (what it handed
    // over: a variable bitrate encoder gives far less than its nominal rate for a quiet programme), and over
    // how many whole seconds.
    std::int64_t takenKbps() const noexcept { return takenKbps_; }
    std::int64_t carriedKbps() const noexcept { return carriedKbps_; }
    std::int64_t takenSeconds() const noexcept { return takenSeconds_; }

    // A new connection: nothing seen yet.
    void reset() noexcept;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t edge;
        std::uint64_t handed;
        std::int64_t lag;
    };

    void record(Clock::time_point now, const Look& seen);
    // The latest look at or before `at`; null when there is none.
    const Sample* sampleAt(Clock::time_point at) const;
    // Keeps the rates the server took and the stream carried from `from` to the last look for the words.
    void measure(const Sample& from);
    // What the stream handed over per second in the last seconds; its nominal rate before that is known.
    std::uint64_t handedRate(Clock::time_point now, std::uint64_t streamBytesPerSecond) const;
    Verdict judge(Clock::time_point now, std::uint64_t streamBytesPerSecond, std::chrono::nanoseconds limit,
                  bool blocked);

    bool looked_ = false;
    Sample first_{};                   // the connection's first look
    std::int64_t mostSlack_ = 0;
    std::deque<Sample> samples_;       // the looks of the last kRateSpan and a little more
    bool keptUp_ = false;              // took what it was given, and was never behind, for a span
    Sample lastTake_{};                // the look at which the edge last moved by a good share
    std::int64_t nothingSeconds_ = 0;
    std::int64_t takenKbps_ = 0;
    std::int64_t carriedKbps_ = 0;
    std::int64_t takenSeconds_ = 0;
};

} // namespace vantorel
