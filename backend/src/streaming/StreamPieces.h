#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

// Gathers one connection's encoded bytes into the pieces its socket is handed. An encoder gives a few
// hundred bytes at a time (an MP3 frame at 128 kbps is 418), and written one by one with no delay they
// become as many small TCP segments: a server's kernel grows its receive buffer for small segments, so
// when the server stops reading it goes on taking and acknowledging them without end, and the connection
// looks as if the server took everything (1 KB writes: 1 MB taken in a minute at 16 KB/s, and growing).
// Pieces of 2 KB bound it (about 180 KB); of 4 KB or more a stopped server's kernel takes about 130 KB,
// its default buffer, and then nothing, which the take watch sees. Used by the stream's worker alone.
class StreamPieces {
public:
    using Clock = std::chrono::steady_clock;

    // A piece goes out at this size: at 128 kbps one send every half second rather than 38 a second, and
    // larger pieces would only hold the programme back longer.
    static constexpr std::size_t kPieceBytes = 8192;
    // ... or when its oldest byte has waited this long: listeners hear the programme at most this much
    // later, and at the lowest bitrate offered (32 kbps) a piece still holds 4 KB (2 KB at 16 kbps).
    static constexpr std::chrono::milliseconds kHold{1000};

    // A `pieceBytes` of 0 hands every encoder output over as it comes.
    explicit StreamPieces(std::size_t pieceBytes = kPieceBytes, std::chrono::milliseconds hold = kHold);

    // Adds an encoder's output and the programme frames just encoded (an output may be empty: the encoder
    // holds those frames' bytes for a later one).
    void add(const std::uint8_t* data, std::size_t size, std::int64_t frames, Clock::time_point now);
    // Whether the bytes gathered are to go out now.
    bool due(Clock::time_point now) const noexcept;

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    // The programme frames encoded since the last hand-over: with the gathered bytes they have gone out,
    // give or take what the encoder still holds.
    std::int64_t frames() const noexcept { return frames_; }

    // After a hand-over, or to drop what is gathered (a connection that ends sends none of it, and the
    // next one starts with live audio and a new encoder). Keeps the buffer's size: no allocation later.
    void clear() noexcept;

private:
    std::size_t pieceBytes_;
    std::chrono::milliseconds hold_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t frames_ = 0;
    Clock::time_point oldest_{}; // when the first of the gathered bytes came
};

} // namespace vantorel
