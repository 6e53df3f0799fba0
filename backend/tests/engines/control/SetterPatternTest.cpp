/*
 * Tests the table-driven parameter setter helpers on a small local record. A ParamKey table ties
 * each name to a record field, limits and an effect number. findParamKey looks a name up in that
 * table, and storeParam writes a double through the entry it returns, clamping, truncating or
 * thresholding it on the way. The tests cover real, integer and switch keys at the edges (NaN,
 * infinities, values outside int32), exact name matching, the "split" key parser and the unsigned
 * band index check.
 */
#include "engines/control/SetterPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace vantorel {
namespace setter_pattern_test {
namespace {

// NaN and the infinities are the edge inputs every key kind is driven with.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults matter: freq 100 and q 1.0 are what the tests read back after a set that must not
// take effect.
struct Record {
    double freq = 100.0;
    double q = 1.0;
    int32_t count = 2;
    bool on = false;
    bool anyNonZero = false;
};

// freq has a fixed floor of 20 and a ceiling of 0.45 times the rate passed to storeParam; q runs
// 0.1 to 10 and count 0 to 3. The last argument is the effect number that
// KeysMatchExactlyAndCarryTheirEffect reads back.
constexpr std::array<ParamKey<Record>, 5> kKeys{
    realKey<Record>("freq", &Record::freq, fixedLimit(20.0), rateLimit(0.45), 1),
    realKey<Record>("q", &Record::q, 0.1, 10.0, 2),
    integerKey<Record>("count", &Record::count, 0, 3, 3),
    switchKey<Record>("on", &Record::on, 4),
    nonZeroSwitchKey<Record>("any", &Record::anyNonZero, 5),
};

// An unknown key is skipped without touching the record. The rate defaults to 48 kHz, so only the
// rate-limited freq key ever sees a different value.
void set(Record& record, std::string_view key, double value, double rate = 48000.0) {
    if (const auto* entry = findParamKey<Record>(kKeys, key)) storeParam(record, *entry, value, rate);
}

TEST(SetterPatternTest, RealKeysClampAndNaNBecomesTheMinimum) {
    struct Case {
        double value;
        double rate;
        double stored;
    };
    // Worked limits: 30000 at 48000 clamps to 0.45 × 48000 = 21600, and at 44100 to 19845. NaN and
    // -inf land on the floor of 20, +inf on the ceiling, and both bounds themselves are kept.
    const Case cases[] = {
        {1000.0, 48000.0, 1000.0}, {30000.0, 48000.0, 21600.0}, {30000.0, 44100.0, 19845.0},
        {5.0, 48000.0, 20.0},      {kNaN, 48000.0, 20.0},       {-kInf, 48000.0, 20.0},
        {kInf, 48000.0, 21600.0},  {20.0, 48000.0, 20.0},       {21600.0, 48000.0, 21600.0},
    };
    for (const Case& c : cases) {
        Record record;
        set(record, "freq", c.value, c.rate);
        EXPECT_EQ(record.freq, c.stored) << c.value << " at " << c.rate;
    }
}

TEST(SetterPatternTest, IntegerKeysTruncateTowardZeroThenClamp) {
    struct Case {
        double value;
        int32_t stored;
    };
    // Truncation comes before the clamp: 2.9 gives 2, -0.9 truncates to 0, and 1.99999 gives 1,
    // not 2.
    const Case cases[] = {
        {2.9, 2}, {-0.9, 0}, {-1.0, 0}, {7.0, 3}, {3.0, 3}, {0.0, 0}, {1.99999, 1},
        // Values an int32 cannot hold, and NaN, convert to the smallest integer, which the clamp raises
        // to the minimum: even a huge positive value ends at the minimum.
        {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {1e10, 0}, {2147483648.0, 0}, {-3e9, 0},
        {2147483647.0, 3}, {2147483647.9, 3}, {-2147483648.0, 0},
    };
    for (const Case& c : cases) {
        Record record;
        set(record, "count", c.value);
        EXPECT_EQ(record.count, c.stored) << c.value;
    }
    // Called directly, an out-of-range input or NaN yields INT32_MIN. -2147483648.5 truncates to
    // exactly INT32_MIN, which is representable, so it is a real result rather than the failure
    // value; 2147483647.5 gives INT32_MAX.
    EXPECT_EQ(truncateToInt32(kNaN), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncateToInt32(1e10), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncateToInt32(-2147483648.5), -2147483647 - 1);
    EXPECT_EQ(truncateToInt32(2147483647.5), 2147483647);
    EXPECT_EQ(truncateToInt32(-7.9), -7);
}

TEST(SetterPatternTest, SwitchKeysUseHalfOrNonZero) {
    struct Case {
        double value;
        bool half;
        bool nonZero;
    };
    // "on" is set at 0.5 and above; "any" is set by every value other than zero. -0.0 counts as
    // zero, -1 sets only the non-zero switch, and NaN sets neither.
    const Case cases[] = {
        {0.5, true, true},   {0.49, false, true}, {1.0, true, true},   {0.0, false, false},
        {-0.0, false, false}, {-1.0, false, true}, {kNaN, false, false}, {kInf, true, true},
    };
    for (const Case& c : cases) {
        Record record;
        // Each switch starts at the opposite of the expected result, so every expectation proves
        // that a write happened.
        record.on = !c.half;
        record.anyNonZero = !c.nonZero;
        set(record, "on", c.value);
        set(record, "any", c.value);
        EXPECT_EQ(record.on, c.half) << c.value;
        EXPECT_EQ(record.anyNonZero, c.nonZero) << c.value;
    }
}

TEST(SetterPatternTest, KeysMatchExactlyAndCarryTheirEffect) {
    EXPECT_EQ(findParamKey<Record>(kKeys, "q")->effect, 2);
    EXPECT_EQ(findParamKey<Record>(kKeys, "on")->effect, 4);
    // Matching is exact: case, surrounding blanks, prefixes, longer names and the empty name all
    // miss.
    for (std::string_view miss : {"Q", "FREQ", "freq ", " freq", "fre", "freqs", ""}) {
        EXPECT_EQ(findParamKey<Record>(kKeys, miss), nullptr) << miss;
    }
    // A key with an embedded NUL is not the key in front of it.
    EXPECT_EQ(findParamKey<Record>(kKeys, std::string_view("q\0x", 3)), nullptr);

    // The failed "Freq" set must leave freq at its default. readParam returns the stored q as a
    // double.
    Record record;
    const Record before = record;
    set(record, "Freq", 1000.0);
    EXPECT_EQ(record.freq, before.freq);
    EXPECT_DOUBLE_EQ(readParam(record, *findParamKey<Record>(kKeys, "q")), 1.0);
}

TEST(SetterPatternTest, SplitKeysAreSplitAndOneDigitUpToSeven) {
    // Only "split" followed by exactly one digit from 0 to 7 parses. Two digits, a leading zero,
    // other case or a non-digit give -1.
    EXPECT_EQ(splitKeyIndex("split0"), 0);
    EXPECT_EQ(splitKeyIndex("split7"), 7);
    for (std::string_view bad : {"split8", "split", "split07", "Split0", "splits", "split-", "split00"}) {
        EXPECT_EQ(splitKeyIndex(bad), -1) << bad;
    }
}

TEST(SetterPatternTest, BandIndicesAreCheckedAsUnsigned) {
    // Valid means 0 <= index < count. Because the check is unsigned, -1 and INT32_MIN wrap to huge
    // values and fail.
    EXPECT_TRUE(bandIndexValid(0, 9));
    EXPECT_TRUE(bandIndexValid(8, 9));
    EXPECT_FALSE(bandIndexValid(9, 9));
    EXPECT_FALSE(bandIndexValid(-1, 9));
    EXPECT_FALSE(bandIndexValid(std::numeric_limits<int32_t>::min(), 4));
    EXPECT_FALSE(bandIndexValid(4, 4));
}

} // namespace
} // namespace setter_pattern_test
} // namespace vantorel
