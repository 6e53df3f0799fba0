// The peaks of a recording's waveform overview: 8-bit values from frame means, one (minimum, maximum)
// pair per 256 frames, and the audiowaveform version 2 image `finish` returns.
#include "streaming/recorder/WaveformPeaks.h"
#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace waveform_peaks_test {
using namespace vantorel;

using vantorel::test::le32;

namespace {

// Skips the 24-byte header (six 32-bit fields) and reads each later byte as a signed 8-bit value,
// so a byte 0xC0 comes back as -64; each pair appears as minimum then maximum.
std::vector<int> pairsOf(const std::vector<std::uint8_t>& image) {
    std::vector<int> values;
    for (std::size_t i = 24; i < image.size(); ++i) values.push_back(static_cast<std::int8_t>(image[i]));
    return values;
}

// Interleaved frames: `count` frames of the same channel values.
void append(std::vector<float>& signal, std::size_t count, std::vector<float> frame) {
    // The whole `frame` is appended on each pass, so its size must equal the channel count of the
    // `WaveformPeaks` under test.
    for (std::size_t i = 0; i < count; ++i) signal.insert(signal.end(), frame.begin(), frame.end());
}

} // namespace

// Expected values come from scaling, rounding half away from zero and clamping to ±127, so 2.0 and
// infinity give 127, while -3.0, minus infinity and NaN give -127.
TEST(WaveformPeaks, ToInt8ScalesRoundsHalfAwayAndNeverGivesMinus128) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        int expected;
    } cases[] = {
        {0.5f, 64},     {-0.5f, -64},  {2.0f, 127},   {-3.0f, -127}, {1.0f, 127},  {-1.0f, -127},
        {0.0f, 0},      {0.25f, 32},   {-0.25f, -32}, {0.999f, 127}, {-0.999f, -127},
        {nan, -127},    {inf, 127},    {-inf, -127},
    };
    for (const auto& c : cases) {
        // Prints the input value of a failing case, since a bare loop would not show which row
        // failed.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(WaveformPeaks::toInt8(c.value), c.expected);
    }
}

// Each case checks the minimum and maximum of the per-frame channel means, converted like
// `toInt8`.
TEST(WaveformPeaks, PairsHoldTheExtremesOfTheFrameMeans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::int32_t channels;
        std::vector<float> signal;
        std::vector<int> pairs;
    };
    std::vector<Case> cases;
    {
        // 128 + 128 frames fill exactly one 256-frame pair, so the minimum is -64, the maximum is
        // 64, and there is no partial pair.
        Case c{"mono halves", 1, {}, {-64, 64}};
        append(c.signal, 128, {0.5f});
        append(c.signal, 128, {-0.5f});
        cases.push_back(c);
    }
    {
        // (1, -1) has the mean 0, which must pull the minimum of the pair down to 0 as well.
        Case c{"opposite stereo frames mean 0", 2, {}, {0, 64}};
        // 255 frames with mean 0 plus one with mean 0.5 give the pair (0, 64).
        append(c.signal, 255, {1.0f, -1.0f});
        append(c.signal, 1, {0.5f, 0.5f});
        cases.push_back(c);
    }
    {
        Case c{"only opposite stereo frames", 2, {}, {0, 0}};
        append(c.signal, 256, {1.0f, -1.0f});
        cases.push_back(c);
    }
    {
        // (0.75 + 0 + 0) / 3 = 0.25, which converts to 32 for both ends of the pair.
        Case c{"mean of three channels", 3, {}, {32, 32}};
        append(c.signal, 256, {0.75f, 0.0f, 0.0f});
        cases.push_back(c);
    }
    {
        // The means 2.0 and -3.0 clamp to 127 and -127.
        Case c{"means beyond full scale", 2, {}, {-127, 127}};
        append(c.signal, 100, {2.0f, 2.0f});
        append(c.signal, 156, {-3.0f, -3.0f});
        cases.push_back(c);
    }
    {
        // 300 frames: one pair over 256 frames and one over the last 44.
        Case c{"300 frames give two pairs", 1, {}, {13, 13, -64, -32}};
        // The first 256 frames all give 13; the last 44 give minimum -64 (from -0.5) and maximum
        // -32 (from -0.25).
        append(c.signal, 256, {0.1f});
        append(c.signal, 20, {-0.5f});
        append(c.signal, 24, {-0.25f});
        cases.push_back(c);
    }
    {
        Case c{"channel count 0 counts as 1", 0, {}, {64, 64}};
        append(c.signal, 256, {0.5f});
        cases.push_back(c);
    }
    {
        // Frames that are not a number never move the extremes; the pair must not come out inverted.
        Case c{"not a number gives silence, not an inverted pair", 1, {}, {0, 0, 0, 0}};
        // 256 + 44 NaN frames give two pairs, each (0, 0).
        append(c.signal, 300, {nan});
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mirrors the 0-means-1 rule, so the frame count passed to `add` is not a division by
        // zero.
        const std::size_t channels = c.channels > 0 ? static_cast<std::size_t>(c.channels) : 1;
        WaveformPeaks peaks(48000, c.channels);
        // With no stream, the pairs stay in the image that `finish` returns.
        peaks.add(c.signal.data(), c.signal.size() / channels, nullptr);
        const auto image = peaks.finish(nullptr);
        EXPECT_EQ(pairsOf(image), c.pairs);
        // The header field at byte 16 holds the pair count, and `pixelCount` agrees with it.
        EXPECT_EQ(le32(image, 16), c.pairs.size() / 2);
        EXPECT_EQ(peaks.pixelCount(), c.pairs.size() / 2);
    }
}

// Blocks of 7 frames do not divide 256, so pairs must span calls; 700 frames give 256 + 256 + 188,
// which is 3 pairs.
TEST(WaveformPeaks, PairsCarryOverBlockBoundaries) {
    std::vector<float> signal;
    for (int i = 0; i < 700; ++i) {
        const float v = std::sin(static_cast<float>(i) * 0.05f) * 0.8f;
        signal.push_back(v);
        signal.push_back(-0.3f * v);
    }
    WaveformPeaks whole(44100, 2);
    whole.add(signal.data(), 700, nullptr);
    WaveformPeaks blocks(44100, 2);
    // The offset is 2 * frame because the stereo samples are interleaved.
    for (std::size_t frame = 0; frame < 700; frame += 7) blocks.add(signal.data() + 2 * frame, 7, nullptr);
    EXPECT_EQ(whole.finish(nullptr), blocks.finish(nullptr));
    EXPECT_EQ(whole.pixelCount(), 3u);
}

TEST(WaveformPeaks, HeaderAndStreamedPairs) {
    std::vector<float> signal;
    append(signal, 300, {0.5f, 0.5f});
    std::ostringstream stream;
    WaveformPeaks peaks(0, 2);   // a rate of 0 is stated as 48000
    peaks.add(signal.data(), 300, &stream);
    // After 300 frames only the first pair is complete; the other 44 frames wait for `finish`.
    EXPECT_EQ(stream.str().size(), 2u) << "a pair is written as soon as its 256 frames are in";
    const auto image = peaks.finish(&stream);
    // Each byte 0x40 is 64, the value of 0.5, for both ends of both pairs.
    EXPECT_EQ(stream.str(), std::string("\x40\x40\x40\x40", 4));
    // The pairs went to the stream, so the image is the header alone.
    ASSERT_EQ(image.size(), 24u);
    // The fields are version 2, 1, the rate, 256 frames per pair, the pair count 2, and 1.
    const std::uint32_t expected[] = {2, 1, 48000, 256, 2, 1};
    for (std::size_t field = 0; field < 6; ++field) {
        SCOPED_TRACE(field);
        EXPECT_EQ(le32(image, field * 4), expected[field]);
    }

    const auto fixed = WaveformPeaks::header(44100, 7);
    // Copied into a vector because `le32` reads from one.
    const std::vector<std::uint8_t> bytes(fixed.begin(), fixed.end());
    const std::uint32_t fields[] = {2, 1, 44100, 256, 7, 1};
    for (std::size_t field = 0; field < 6; ++field) EXPECT_EQ(le32(bytes, field * 4), fields[field]);
}

TEST(WaveformPeaks, FinishWithoutFramesAddsNoPair) {
    WaveformPeaks peaks(48000, 2);
    std::vector<float> signal;
    append(signal, 256, {0.5f, 0.5f});
    peaks.add(signal.data(), 256, nullptr);
    // 24 header bytes + one 2-byte pair = 26; no frames are pending, so no partial pair is added.
    EXPECT_EQ(peaks.finish(nullptr).size(), 26u);
    EXPECT_EQ(peaks.finish(nullptr).size(), 26u) << "a second finish must not add an empty pair";
    EXPECT_EQ(peaks.pixelCount(), 1u);
}

} // namespace waveform_peaks_test
} // namespace
