#include "streaming/protocols/ServerTakeWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace vantorel;
using namespace std::chrono_literals;

// Looks at a connection one after the other, each with the kernel's count of acknowledged bytes and of
// bytes still waiting: the watch gives the connection up once bytes have waited 5 s with none taken.
TEST(ServerTakeWatch, BytesThatWaitFiveSecondsWithNoneTakenGiveTheConnectionUp) {
    struct Look {
        std::int64_t atMs;
        std::uint64_t acknowledged;
        std::uint64_t waiting;
        bool takes;
    };
    const struct {
        const char* name;
        std::vector<Look> looks;
    } cases[] = {
        {"a server that keeps taking", {{0, 0, 500, true}, {1000, 400, 500, true}, {6000, 900, 500, true},
                                        {11000, 1400, 500, true}}},
        {"nothing waits, nothing taken (no audio)", {{0, 100, 0, true}, {6000, 100, 0, true}, {20000, 100, 0, true}}},
        {"stalled: given up at 5 s", {{0, 100, 50, true}, {1000, 100, 400, true}, {4999, 100, 900, true},
                                      {5000, 100, 1300, false}}},
        {"the 5 s count from the last byte taken", {{0, 100, 50, true}, {3000, 150, 400, true}, {7999, 150, 900, true},
                                                    {8000, 150, 900, false}}},
        {"the 5 s count from when bytes began to wait", {{0, 100, 0, true}, {3000, 100, 200, true},
                                                         {7999, 100, 200, true}, {8000, 100, 200, false}}},
        {"a taken byte after a long wait keeps it", {{0, 100, 50, true}, {4000, 100, 50, true}, {4500, 101, 50, true},
                                                     {9000, 101, 50, true}, {9500, 101, 50, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTakeWatch watch;
        for (const Look& look : c.looks) {
            const ServerTakeWatch::Clock::time_point at{std::chrono::milliseconds(look.atMs)};
            EXPECT_EQ(watch.takes(at, look.acknowledged, look.waiting, 5s), look.takes) << "at " << look.atMs << " ms";
        }
    }
}

TEST(ServerTakeWatch, ANewConnectionStartsAfresh) {
    ServerTakeWatch watch;
    const ServerTakeWatch::Clock::time_point start{};
    EXPECT_TRUE(watch.takes(start, 100, 50, 5s));
    watch.reset();
    // The new connection's counts start again low: its first look is no stall, whatever the last one saw.
    EXPECT_TRUE(watch.takes(start + 10s, 100, 50, 5s));
    EXPECT_TRUE(watch.takes(start + 14s, 100, 50, 5s));
    EXPECT_FALSE(watch.takes(start + 15s, 100, 50, 5s));
}
