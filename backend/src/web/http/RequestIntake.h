#pragma once

#include <cstddef>
#include <string>

namespace vantorel {

// What one HTTP connection may send outside the handlers' own reading, followed on the bytes as they
// arrive from the socket. The HTTP library reads a request head, and every chunk-size line of a chunked
// body, to its end however long it is (the line with its extensions, or the trailer after the last
// chunk), outside any handler's control. So:
//  - the HTTP library may need at most `kMaxHeadBytes` to read a request head, blank lines before its
//    request line included;
//  - a chunked body is followed chunk by chunk, and a chunk-size line with its extensions (or the
//    trailer after the last chunk) may hold at most `kMaxChunkLineBytes`.
// Where a head ends is the library's reading, which the intake is told (headRead): it never guesses it
// from the bytes. How long a request may take and how many bytes may be read for it in all is
// RequestBudget's, which holds whatever the intake makes of the bytes.
// Every request but the WebSocket handshake on the WebSocket's own route has its chunks followed, whatever
// it asks to upgrade to. While a handler runs, nothing else is looked at: a body with a length is the
// handler's to read, and an open WebSocket lives inside its handler. Not thread-safe: one connection is
// served by one thread.
class RequestIntake {
public:
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    static constexpr std::size_t kMaxChunkLineBytes = 64 * 1024;

    enum class Verdict {
        pass,
        headTooLarge,
        chunkLineTooLarge,
        // The chunk framing is not what the HTTP library reads, or cannot be followed (a chunked request
        // whose head arrived in the bytes of an earlier one): what comes next cannot be told apart.
        chunksNotFollowed,
    };

    // Bytes the connection delivered, in order. Anything but pass means the connection must close.
    Verdict received(const char* data, std::size_t size);

    // A chunked body is being followed and has not ended: a reader that sees the body end now saw the
    // connection end in its middle (the HTTP library takes that for the body's end).
    bool chunkedBodyUnfinished() const;

    // The HTTP library has read a request head and a handler is about to run. `chunked`: its body comes
    // in chunks; `webSocketHandshake`: it is the WebSocket's handshake on the WebSocket's route, so that
    // what follows is frames, not followed here. Any other upgrade asked for is not granted, and its
    // chunks are followed like any request's. `bytesBeyondHead`: how many of the bytes last received the
    // library holds unread after the head (they begin the body).
    Verdict headRead(bool chunked, bool webSocketHandshake, std::size_t bytesBeyondHead);

    // The handler returned. True when the connection must close rather than read another request: its
    // chunked body did not arrive in full, or it was the WebSocket handshake.
    bool handlerReturned();

    // Why a verdict ends the connection, for the exception that ends it.
    static std::string describe(Verdict verdict);

private:
    enum class Phase { head, handler, chunkSizeLine, chunkData, chunkTrailer, bodyDone };

    Verdict followChunks(const char* data, std::size_t size);

    Phase phase_ = Phase::head;

    // The head: the bytes received while the library read it, and the last piece of them (the library
    // reads a head through a buffer that each read fills anew, so what it holds beyond the head is the
    // end of that piece).
    std::size_t headBytes_ = 0;
    std::string lastPiece_;

    // The chunked body: bytes of the current size line or trailer, the size's hex digits, whether the
    // digits are over, whether the trailer's current line is still empty, and the data still to come of
    // the current chunk.
    std::size_t lineBytes_ = 0;
    std::string sizeDigits_;
    bool sizeEnded_ = false;
    bool lineEmpty_ = true;
    unsigned long long chunkLeft_ = 0;
    bool webSocket_ = false;
};

} // namespace vantorel
