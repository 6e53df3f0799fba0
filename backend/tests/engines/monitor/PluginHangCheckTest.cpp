// When the monitor acts on a plug-in call that does not return: once per stuck entry, and only after a
// second look at least the confirming time after the first still finds the same entry.
#include "engines/monitor/PluginHangCheck.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace plugin_hang_check_test {
using namespace vantorel;

namespace {

using Verdict = PluginHangCheck::Verdict;

// One look by the monitor: its time in nanoseconds, the stuck slot, and when that slot's call was
// entered. An entry is the pair of slot and entered time.
struct Look {
    int64_t now;
    int32_t slot;      // 0: nothing stuck
    int64_t entered;
    Verdict expected;
};

// Nanoseconds per millisecond, since look times are in nanoseconds.
constexpr int64_t kMs = 1'000'000;

} // namespace

TEST(PluginHangCheck, ActsOncePerStuckEntryAfterAConfirmingLook) {
    // An entry first seen at 1000 ms is acted on at 1100 ms but not at 1050. A new entry first
    // seen at 1200 is only Seen at 1299 and acted on at 1300. So the confirming time is 100 ms
    // from the entry's first look, inclusive.
    const struct {
        const char* name;
        std::vector<Look> looks;
    } cases[] = {
        {"nothing stuck", {{0, 0, 0, Verdict::None}, {500 * kMs, 0, 0, Verdict::None}}},
        {"confirmed after the confirming time, then never again",
         {{1000 * kMs, 2, 5, Verdict::Seen},
          {1050 * kMs, 2, 5, Verdict::Seen},
          {1100 * kMs, 2, 5, Verdict::Act},
          {1150 * kMs, 2, 5, Verdict::Seen},
          {9000 * kMs, 2, 5, Verdict::Seen}}},
        {"the thread left between the looks: a later entry starts over",
         {{1000 * kMs, 2, 5, Verdict::Seen},
          {1200 * kMs, 2, 900 * kMs, Verdict::Seen},
          {1299 * kMs, 2, 900 * kMs, Verdict::Seen},
          {1300 * kMs, 2, 900 * kMs, Verdict::Act}}},
        {"another slot is another entry",
         {{1000 * kMs, 2, 5, Verdict::Seen}, {1200 * kMs, 3, 5, Verdict::Seen}, {1400 * kMs, 3, 5, Verdict::Act}}},
        {"a look with nothing stuck forgets the entry",
         {{1000 * kMs, 2, 5, Verdict::Seen}, {1100 * kMs, 0, 0, Verdict::None}, {1200 * kMs, 2, 5, Verdict::Seen},
          {1300 * kMs, 2, 5, Verdict::Act}}},
        {"after acting, the same slot stuck again in a new entry is acted on again",
         {{1000 * kMs, 1, 5, Verdict::Seen}, {1100 * kMs, 1, 5, Verdict::Act}, {3000 * kMs, 1, 2000 * kMs, Verdict::Seen},
          {3100 * kMs, 1, 2000 * kMs, Verdict::Act}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh check for each case, since it remembers the entry it saw last.
        PluginHangCheck check;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const Look& look = c.looks[i];
            EXPECT_EQ(check.look(look.now, look.slot, look.entered), look.expected) << "look " << i;
        }
    }
}

} // namespace plugin_hang_check_test
} // namespace
