#include "streaming/protocols/ServerTakeWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace {
namespace server_take_watch_test {
using namespace vantorel;
using namespace std::chrono_literals;
using Verdict = ServerTakeWatch::Verdict;

namespace {

const char* name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Takes: return "takes";
    case Verdict::TookNothing: return "took nothing";
    default: return "too slow";
    }
}

// A stream and a server, second by second, as the two kernels show them: the stream hands its bytes to its
// socket, the server's kernel acknowledges what fits the room it offered, and the server's program reads
// what its kernel holds at its own pace. A program that reads all there is gets the whole room offered again
// (`tellsLate`: a second later, its reads coming after the acknowledgement). One that does not sees only a
// creep of an eighth of what arrives, and the room again once half its buffer is free: the steps in which a
// kernel gives a slow reader room back.
struct Connection {
    std::uint64_t streamBytesPerSecond = 16000; // 128 kbps
    std::uint64_t serverBuffer = 128 * 1024;
    bool tellsLate = false;
    bool windowKnown = true;
    // Bytes the stream hands over and the server's program reads in second s.
    std::function<std::uint64_t(int s)> handedIn = [this](int) { return streamBytesPerSecond; };
    std::function<std::uint64_t(int s)> readIn = [](int) { return UINT64_MAX; };

    std::uint64_t handed = 0, acknowledged = 0, read = 0, offeredEnd = 0, lateEnd = 0;

    ServerTakeWatch::Look step(int s) {
        if (offeredEnd == 0) offeredEnd = lateEnd = serverBuffer;
        const std::uint64_t before = acknowledged;
        handed += handedIn(s);
        acknowledged = std::min(handed, offeredEnd);
        read += std::min(readIn(s), acknowledged - read);
        const std::uint64_t unread = acknowledged - read;
        if (unread == 0 || serverBuffer - unread >= serverBuffer / 2) {
            const std::uint64_t full = read + serverBuffer;
            offeredEnd = std::max(offeredEnd, tellsLate ? lateEnd : full);
            lateEnd = full;
        } else {
            offeredEnd = std::min(read + serverBuffer, offeredEnd + (acknowledged - before) / 8);
        }
        return {acknowledged, handed - acknowledged, offeredEnd - acknowledged, windowKnown};
    }
};

struct Outcome {
    Verdict verdict = Verdict::Takes;
    int at = -1; // the second of the first verdict that is not Takes
    std::int64_t takenKbps = 0;
    std::int64_t carriedKbps = 0;
};

Outcome watch(Connection connection, int seconds) {
    ServerTakeWatch watch;
    const ServerTakeWatch::Clock::time_point start{std::chrono::hours(100)};
    for (int s = 0; s < seconds; ++s) {
        const Verdict verdict =
            watch.look(start + std::chrono::seconds(s), connection.step(s), connection.streamBytesPerSecond, 5s);
        if (verdict != Verdict::Takes) return {verdict, s, watch.takenKbps(), watch.carriedKbps()};
    }
    return {};
}

} // namespace

// The far end of the room a server offers moves on only as its program reads: a server that stops is
// found 5 s after it stopped (once it is 3 s of the stream, or 32 KiB, behind), whatever its kernel still
// buffers; one that reads less than the stream is too slow, with the rate it took; one that keeps up, also
// with a piece it has not been asked to offer room for again, or with no audio, is never given up.
TEST(ServerTakeWatch, TellsAStoppedServerFromASlowOneAndFromOneThatKeepsUp) {
    const auto stoppedAt = [](int stop) { return [stop](int s) { return s < stop ? UINT64_MAX : 0; }; };
    struct Case {
        const char* name;
        Connection connection;
        Verdict verdict;
        int earliest, latest; // seconds of the verdict
        std::int64_t kbpsLow = 0, kbpsHigh = 0;
        std::int64_t carried = 128; // kbps the stream carried, which the words compare with
    };
    Case cases[] = {
        {"a server that keeps up", {}, Verdict::Takes, -1, -1},
        {"stopped at 10 s", {}, Verdict::TookNothing, 14, 16},
        {"stopped at 10 s, 32 kbps", {}, Verdict::TookNothing, 14, 17},
        {"stopped at 10 s, 320 kbps", {}, Verdict::TookNothing, 14, 16},
        {"stopped at 10 s, a buffer of 4 MiB", {}, Verdict::TookNothing, 14, 16},
        {"reads half the stream", {}, Verdict::TooSlow, 10, 40, 30, 70},
        {"reads a third of the stream", {}, Verdict::TooSlow, 5, 45, 25, 50},
        {"reads nine tenths of the stream", {}, Verdict::TooSlow, 40, 140, 100, 125},
        {"reads half the stream after a minute of keeping up", {}, Verdict::TooSlow, 70, 110, 80, 130},
        {"reads nothing from the start", {}, Verdict::TookNothing, 20, 26},
        {"the last piece's room told late, then no audio", {}, Verdict::Takes, -1, -1},
        {"no audio for a minute, then stopped", {}, Verdict::TookNothing, 64, 67},
        {"a kernel that does not tell the window: stopped once its buffer is full", {}, Verdict::TookNothing, 20, 26},
        {"a quiet programme: 40 of the nominal 128 kbps, a third of it read", {}, Verdict::TooSlow, 5, 120, 8, 20, 40},
    };
    cases[1].connection.readIn = stoppedAt(10);
    cases[2].connection.readIn = stoppedAt(10);
    cases[2].connection.streamBytesPerSecond = 4000;
    cases[3].connection.readIn = stoppedAt(10);
    cases[3].connection.streamBytesPerSecond = 40000;
    cases[4].connection.readIn = stoppedAt(10);
    cases[4].connection.serverBuffer = 4 << 20;
    cases[5].connection.readIn = [](int) { return 8000; };
    cases[6].connection.readIn = [](int) { return 5333; };
    cases[7].connection.readIn = [](int) { return 14400; };
    cases[8].connection.readIn = [](int s) { return s < 60 ? UINT64_MAX : 8000; };
    cases[9].connection.readIn = [](int) { return 0; };
    cases[10].connection.tellsLate = true;
    cases[10].connection.handedIn = [](int s) { return s < 10 ? 8 * 1024 : 0; };
    cases[11].connection.handedIn = [](int s) { return s < 5 || s >= 60 ? 16000 : 0; };
    cases[11].connection.readIn = stoppedAt(62);
    cases[12].connection.windowKnown = false;
    cases[12].connection.readIn = stoppedAt(10);
    cases[13].connection.handedIn = [](int) { return 5000; };
    cases[13].connection.readIn = [](int) { return 1667; };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = watch(c.connection, 200);
        EXPECT_STREQ(name(outcome.verdict), name(c.verdict)) << "at " << outcome.at << " s";
        if (c.verdict == Verdict::Takes) continue;
        EXPECT_GE(outcome.at, c.earliest);
        EXPECT_LE(outcome.at, c.latest);
        if (c.verdict == Verdict::TooSlow) {
            EXPECT_GE(outcome.takenKbps, c.kbpsLow);
            EXPECT_LE(outcome.takenKbps, c.kbpsHigh);
            // What the stream carried, not its nominal rate, within a second's rounding.
            EXPECT_NEAR(static_cast<double>(outcome.carriedKbps), static_cast<double>(c.carried), 0.05 * c.carried);
        }
    }
}

// A send that got nothing through for its limit (both kernels full): a server that had been taking less
// than it was given is too slow, one that kept up until then took nothing.
TEST(ServerTakeWatch, ABlockedSendIsWordedByWhatTheServerTookBefore) {
    const ServerTakeWatch::Clock::time_point start{std::chrono::hours(100)};
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "a slow server" : "a stopped one");
        Connection connection;
        connection.serverBuffer = 64 * 1024;
        connection.readIn = [slow](int s) -> std::uint64_t { return slow ? 12000 : (s < 6 ? UINT64_MAX : 0); };
        ServerTakeWatch watch;
        int s = 0;
        // Looked at once a second for a few seconds, less than any verdict needs.
        for (; s < 8; ++s)
            ASSERT_EQ(watch.look(start + std::chrono::seconds(s), connection.step(s), 16000, 5s), Verdict::Takes) << s;
        const Verdict verdict = watch.blockedSend(start + std::chrono::seconds(s + 5), connection.step(s), 16000, 5s);
        EXPECT_STREQ(name(verdict), name(slow ? Verdict::TooSlow : Verdict::TookNothing));
    }
}

TEST(ServerTakeWatch, ANewConnectionStartsAfresh) {
    const ServerTakeWatch::Clock::time_point start{std::chrono::hours(100)};
    Connection stopped;
    stopped.readIn = [](int s) { return s < 10 ? UINT64_MAX : 0; };
    ServerTakeWatch watch;
    int s = 0;
    while (watch.look(start + std::chrono::seconds(s), stopped.step(s), 16000, 5s) == Verdict::Takes) ++s;
    EXPECT_EQ(s, 14);
    watch.reset();
    // The new connection's counts start again low and its server keeps up: no stall, whatever the last
    // connection saw.
    Connection next;
    for (int t = 0; t < 20; ++t)
        EXPECT_EQ(watch.look(start + std::chrono::seconds(s + 1 + t), next.step(t), 16000, 5s), Verdict::Takes) << t;
}

} // namespace server_take_watch_test
} // namespace
