#include "streaming/StreamPieces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace vantorel;
using namespace std::chrono_literals;

namespace {

// One step: an encoder output of `bytes` bytes made from `frames` frames at `atMs` (a look only when both
// are 0), and whether a piece is due then, with the bytes and frames it holds; `handOver` clears it after
// the look, as the worker does once the socket has it.
struct Step {
    std::int64_t atMs;
    std::size_t bytes;
    std::int64_t frames;
    bool due;
    std::size_t held;
    std::int64_t heldFrames;
    bool handOver = false;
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
         {{0, 418, 1152, false, 418, 1152}, {500, 418 * 18, 18 * 1152, false, 19 * 418, 19 * 1152},
          {510, 418, 1152, true, 20 * 418, 20 * 1152, true}, {520, 418, 1152, false, 418, 1152}}},
        {"an output that fills a piece at once",
         8192,
         {{0, 9000, 4800, true, 9000, 4800, true}, {1, 0, 0, false, 0, 0}}},
        {"the hold counts from the oldest byte, not the latest",
         8192,
         {{100, 2000, 4800, false, 2000, 4800}, {900, 2000, 4800, false, 4000, 9600},
          {1099, 0, 0, false, 4000, 9600}, {1100, 0, 0, true, 4000, 9600, true},
          // The next piece's hold starts with its own first byte.
          {1500, 0, 0, false, 0, 0}, {1600, 100, 256, false, 100, 256}, {2599, 0, 0, false, 100, 256},
          {2600, 0, 0, true, 100, 256}}},
        {"frames the encoder gave nothing for count, and start no hold",
         8192,
         {{0, 0, 1024, false, 0, 1024}, {2000, 0, 1024, false, 0, 2048}, {2500, 300, 1024, false, 300, 3072},
          {3499, 0, 0, false, 300, 3072}, {3500, 0, 0, true, 300, 3072}}},
        {"a piece size of 0 hands every output over as it comes",
         0,
         {{0, 0, 256, false, 0, 256}, {0, 1, 256, true, 1, 512, true}, {5, 418, 256, true, 418, 256, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPieces pieces(c.pieceBytes, 1000ms);
        const std::vector<std::uint8_t> output(10000, 0x55);
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const StreamPieces::Clock::time_point at{std::chrono::milliseconds(step.atMs)};
            if (step.bytes != 0 || step.frames != 0) pieces.add(output.data(), step.bytes, step.frames, at);
            EXPECT_EQ(pieces.due(at), step.due);
            EXPECT_EQ(pieces.size(), step.held);
            EXPECT_EQ(pieces.frames(), step.heldFrames);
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
    pieces.add(first, sizeof first, 10, start);
    pieces.add(nullptr, 0, 10, start);
    pieces.add(second, sizeof second, 10, start + 10ms);
    ASSERT_TRUE(pieces.due(start + 10ms));
    EXPECT_EQ(std::vector<std::uint8_t>(pieces.data(), pieces.data() + pieces.size()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pieces.frames(), 30);

    pieces.clear();
    EXPECT_FALSE(pieces.due(start + 5s));
    EXPECT_EQ(pieces.size(), 0u);
    EXPECT_EQ(pieces.frames(), 0);
    pieces.add(second, 2, 5, start + 6s);
    EXPECT_FALSE(pieces.due(start + 6s)) << "the dropped piece's age is not the new one's";
    EXPECT_EQ(std::vector<std::uint8_t>(pieces.data(), pieces.data() + pieces.size()), (std::vector<std::uint8_t>{4, 5}));
}
