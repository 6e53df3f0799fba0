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
//
// An Ogg stream (Vorbis, Opus) is not gathered: its encoder already gives whole pages of about 4 KB, and
// icecast2 given two pages at once around a title update now and then served the mount nothing to a
// listener joining then (a Vorbis mount broke in about one switch-on of thirty), as it never did with
// each page on its own.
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

    // Adds an encoder's output (which may be empty: the encoder holds a block's bytes for a later one).
    void add(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // Drops what is gathered, and gathers pieces of `pieceBytes` from now on (0: none), for a new connection.
    void restart(std::size_t pieceBytes) noexcept;
    // Whether the bytes gathered are to go out now.
    bool due(Clock::time_point now) const noexcept;

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }

    // After a hand-over, or to drop what is gathered (a connection that ends sends none of it, and the
    // next one starts with live audio and a new encoder). Keeps the buffer's size: no allocation later.
    void clear() noexcept;

private:
    std::size_t pieceBytes_;
    std::chrono::milliseconds hold_;
    std::vector<std::uint8_t> bytes_;
    Clock::time_point oldest_{}; // when the first of the gathered bytes came
};

} // namespace vantorel
