#include "streaming/StreamPieces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace stream_pieces_test {
using namespace vantorel;
using namespace std::chrono_literals;

namespace {

// One step: an encoder output of `bytes` bytes at `atMs` (a look only when `bytes` is 0 and `output` is
// false), and whether a piece is due then, with the bytes it holds; `handOver` clears it after the look,
// as the worker does once the socket has it.
struct Step {
    std::int64_t atMs;
    std::size_t bytes;
    bool due;
    std::size_t held;
    bool handOver = false;
    bool output = false; // an encoder output of no bytes
};

} // namespace

TEST(StreamPieces, APieceIsDueAtItsSizeOrWhenItsOldestByteHasWaitedTheHoldTime) {
    const struct {
        const char* name;
        std::size_t pieceBytes;
        std::vector<Step> steps;
    } cases[] = {
        {"MP3 frames of 418 bytes: the 20th reaches 8 KiB",
         8192,
         {{0, 418, false, 418}, {500, 418 * 18, false, 19 * 418}, {510, 418, true, 20 * 418, true},
          {520, 418, false, 418}}},
        {"an output that fills a piece at once", 8192, {{0, 9000, true, 9000, true}, {1, 0, false, 0}}},
        {"the hold counts from the oldest byte, not the latest",
         8192,
         {{100, 2000, false, 2000}, {900, 2000, false, 4000}, {1099, 0, false, 4000}, {1100, 0, true, 4000, true},
          // The next piece's hold starts with its own first byte.
          {1500, 0, false, 0}, {1600, 100, false, 100}, {2599, 0, false, 100}, {2600, 0, true, 100}}},
        {"outputs of no bytes start no hold",
         8192,
         {{0, 0, false, 0, false, true}, {2000, 0, false, 0, false, true}, {2500, 300, false, 300},
          {3499, 0, false, 300}, {3500, 0, true, 300}}},
        {"a piece size of 0 hands every output over as it comes",
         0,
         {{0, 0, false, 0, false, true}, {0, 1, true, 1, true}, {5, 418, true, 418, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPieces pieces(c.pieceBytes, 1000ms);
        const std::vector<std::uint8_t> output(10000, 0x55);
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const StreamPieces::Clock::time_point at{std::chrono::milliseconds(step.atMs)};
            if (step.bytes != 0 || step.output) pieces.add(output.data(), step.bytes, at);
            EXPECT_EQ(pieces.due(at), step.due);
            EXPECT_EQ(pieces.size(), step.held);
            if (step.handOver) pieces.clear();
        }
    }
}

// What is gathered arrives in order, and a piece dropped leaves nothing of itself for the next.
TEST(StreamPieces, TheBytesComeOutInOrderAndADroppedPieceLeavesNothing) {
    StreamPieces pieces(8, 1000ms);
    const StreamPieces::Clock::time_point start{};
    const std::uint8_t first[] = {1, 2, 3};
    const std::uint8_t second[] = {4, 5, 6, 7, 8};
    pieces.add(first, sizeof first, start);
    pieces.add(nullptr, 0, start);
    pieces.add(second, sizeof second, start + 10ms);
    ASSERT_TRUE(pieces.due(start + 10ms));
    EXPECT_EQ(std::vector<std::uint8_t>(pieces.data(), pieces.data() + pieces.size()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    pieces.clear();
    EXPECT_FALSE(pieces.due(start + 5s));
    EXPECT_EQ(pieces.size(), 0u);
    pieces.add(second, 2, start + 6s);
    EXPECT_FALSE(pieces.due(start + 6s)) << "the dropped piece's age is not the new one's";
    EXPECT_EQ(std::vector<std::uint8_t>(pieces.data(), pieces.data() + pieces.size()), (std::vector<std::uint8_t>{4, 5}));
}

// A new connection drops what the last one gathered and takes its own piece size (0 for an Ogg stream).
TEST(StreamPieces, ARestartDropsWhatIsGatheredAndTakesTheNewPieceSize) {
    StreamPieces pieces(8192, 1000ms);
    const StreamPieces::Clock::time_point start{};
    const std::vector<std::uint8_t> page(3700, 0x4f);
    pieces.add(page.data(), page.size(), start);
    EXPECT_FALSE(pieces.due(start));
    pieces.restart(0);
    EXPECT_EQ(pieces.size(), 0u);
    pieces.add(page.data(), page.size(), start + 1ms);
    EXPECT_TRUE(pieces.due(start + 1ms)) << "each page goes out as it comes";
    pieces.clear();
    pieces.restart(8192);
    pieces.add(page.data(), page.size(), start + 2ms);
    EXPECT_FALSE(pieces.due(start + 2ms));
}

} // namespace stream_pieces_test
} // namespace
