#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vantorel {

// What one HTTP connection may send outside the handlers' own reading, followed on the bytes as they
// arrive from the socket. Before any login a stranger can otherwise hold a request worker for as long as
// the HTTP library waits: by sending a request head slowly, or without end through the extensions of
// one chunk-size line (which the library reads to the line end, however long). So:
//  - a request head must be complete within `kHeadTime`: from the connection's start for its first
//    request, from the first byte of the next one on a kept-alive connection;
//  - a request head may hold at most `kMaxHeadBytes`;
//  - a chunked body is followed chunk by chunk, and a chunk-size line with its extensions (or the
//    trailer after the last chunk) may hold at most `kMaxChunkLineBytes`;
//  - the whole request, head and chunked body, must be complete within `kRequestTime` from the start of
//    its head: the library reads a chunk-size line byte by byte outside any handler's control, so the
//    wait for every byte of it is bounded here.
// Every request but the WebSocket handshake on the WebSocket's own route has its chunks followed, whatever
// it asks to upgrade to. While a handler runs, nothing else is looked at: a body with a length is the
// handler's to read, and an open WebSocket lives inside its handler. Not thread-safe: one connection is
// served by one thread.
class RequestIntake {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kHeadTime{10};
    static constexpr std::chrono::seconds kRequestTime{30};
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    static constexpr std::size_t kMaxChunkLineBytes = 64 * 1024;

    enum class Verdict {
        pass,
        headTooSlow,
        requestTooSlow,
        headTooLarge,
        chunkLineTooLarge,
        // The chunk framing is not what the HTTP library reads, or cannot be followed (a chunked request
        // whose head arrived in the bytes of an earlier one): what comes next cannot be told apart.
        chunksNotFollowed,
    };

    // A connection accepted at `connectedAt`; its first request head is awaited.
    explicit RequestIntake(Clock::time_point connectedAt);

    // Bytes the connection delivered, in order. Anything but pass means the connection must close.
    Verdict received(const char* data, std::size_t size, Clock::time_point now);

    // By when the request head now awaited must be complete; nothing while no head is awaited or the
    // next one has not begun.
    std::optional<Clock::time_point> headDeadline() const;
    // By when the next byte must have arrived, if it is to be taken at all: the head's deadline while a
    // head is read, the request's while its chunk framing is read; nothing while a handler reads.
    std::optional<Clock::time_point> readDeadline() const;
    // Why the connection ends when nothing came by readDeadline().
    Verdict lateVerdict() const;
    // Waiting idle on a kept-alive connection for the next request to begin.
    bool awaitingNextHead() const;
    // A chunked body is being followed and has not ended: a reader that sees the body end now saw the
    // connection end in its middle (the HTTP library takes that for the body's end).
    bool chunkedBodyUnfinished() const;

    // The HTTP library has read a request head and a handler is about to run. `chunked`: its body comes
    // in chunks; `webSocketHandshake`: it is the WebSocket's handshake on the WebSocket's route, so that
    // what follows is frames, not followed here. Any other upgrade asked for is not granted, and its
    // chunks are followed like any request's.
    Verdict headRead(bool chunked, bool webSocketHandshake);

    // The handler returned. True when the connection must close rather than read another request: its
    // chunked body did not arrive in full, or it was the WebSocket handshake.
    bool handlerReturned();

    // Why a verdict ends the connection, for the exception that ends it.
    static std::string describe(Verdict verdict);

private:
    enum class Phase { head, handler, chunkSizeLine, chunkData, chunkTrailer, bodyDone };

    Verdict scanHead(const char* data, std::size_t size, Clock::time_point now);
    Verdict followChunks(const char* data, std::size_t size);

    Phase phase_ = Phase::head;
    std::optional<Clock::time_point> headDeadline_;
    std::optional<Clock::time_point> requestDeadline_;

    // The head: its bytes so far, whether its last line is still empty, and where it ended in the last
    // bytes received (the bytes after that begin the body).
    std::size_t headBytes_ = 0;
    bool lineEmpty_ = true;
    bool headEndSeen_ = false;
    std::string afterHead_;

    // The chunked body: bytes of the current size line or trailer, the size's hex digits, whether the
    // digits are over, and the data still to come of the current chunk.
    std::size_t lineBytes_ = 0;
    std::string sizeDigits_;
    bool sizeEnded_ = false;
    unsigned long long chunkLeft_ = 0;
    bool webSocket_ = false;
};

} // namespace vantorel
