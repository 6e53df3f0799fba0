#include "web/http/RequestIntake.h"

#include <algorithm>
#include <cstdlib>

namespace vantorel {

namespace {

// The HTTP library's own idea of white space where it reads a chunk-size line.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The library reads at most this many hex digits of a chunk size; a longer size ends the body for it.
constexpr std::size_t kMaxSizeDigits = 8;

} // namespace

bool RequestIntake::chunkedBodyUnfinished() const {
    return phase_ == Phase::chunkSizeLine || phase_ == Phase::chunkData || phase_ == Phase::chunkTrailer;
}

RequestIntake::Verdict RequestIntake::received(const char* data, std::size_t size) {
    switch (phase_) {
    case Phase::head:
        if (size == 0) return Verdict::pass;
        // The library asks for more after the limit: it has not found the head's end within it. A head
        // that ends just past the limit is found out when the library says where it ended.
        if (headBytes_ >= kMaxHeadBytes) return Verdict::headTooLarge;
        headBytes_ += size;
        lastPiece_.assign(data, size);
        return Verdict::pass;
    case Phase::chunkSizeLine:
    case Phase::chunkData:
    case Phase::chunkTrailer:
        return followChunks(data, size);
    case Phase::handler:
    case Phase::bodyDone:
        break;
    }
    return Verdict::pass;
}

RequestIntake::Verdict RequestIntake::headRead(bool chunked, bool webSocketHandshake, std::size_t bytesBeyondHead) {
    // Nothing received for this head: it came whole with the bytes of an earlier request, and what the
    // library holds beyond it was never seen as this request's.
    const bool pieceSeen = headBytes_ > 0 && bytesBeyondHead <= lastPiece_.size();
    const bool tooLarge = pieceSeen && headBytes_ - bytesBeyondHead > kMaxHeadBytes;
    std::string body;
    if (pieceSeen) body = lastPiece_.substr(lastPiece_.size() - bytesBeyondHead);
    headBytes_ = 0;
    lastPiece_.clear();
    webSocket_ = webSocketHandshake;
    phase_ = Phase::handler;
    if (tooLarge) return Verdict::headTooLarge;
    if (webSocketHandshake || !chunked) return Verdict::pass;
    // The chunks are followed from the byte after the head; that byte is known only when the head's end
    // came in the bytes received for this request.
    if (!pieceSeen) return Verdict::chunksNotFollowed;
    phase_ = Phase::chunkSizeLine;
    lineBytes_ = 0;
    sizeDigits_.clear();
    sizeEnded_ = false;
    chunkLeft_ = 0;
    return followChunks(body.data(), body.size());
}

// The body as the library reads it: before each chunk's size any white space (line ends included), up
// to eight hex digits, then white space or ';' and anything up to the line end; the data of that size;
// after the last chunk (size 0) the trailer up to an empty line.
RequestIntake::Verdict RequestIntake::followChunks(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        switch (phase_) {
        case Phase::chunkData: {
            const auto skipped = static_cast<std::size_t>(
                std::min<unsigned long long>(chunkLeft_, static_cast<unsigned long long>(size - i)));
            chunkLeft_ -= skipped;
            i += skipped;
            if (chunkLeft_ == 0) {
                phase_ = Phase::chunkSizeLine;
                lineBytes_ = 0;
                sizeDigits_.clear();
                sizeEnded_ = false;
            }
            break;
        }
        case Phase::chunkSizeLine: {
            const char c = data[i++];
            if (++lineBytes_ > kMaxChunkLineBytes) return Verdict::chunkLineTooLarge;
            if (!sizeEnded_) {
                if (sizeDigits_.empty() && isSpace(c)) break;
                if (isHexDigit(c) && sizeDigits_.size() < kMaxSizeDigits) {
                    sizeDigits_ += c;
                    break;
                }
                if (sizeDigits_.empty() || !(isSpace(c) || c == ';')) return Verdict::chunksNotFollowed;
                sizeEnded_ = true;
            }
            if (c != '\n') break;
            chunkLeft_ = std::strtoull(sizeDigits_.c_str(), nullptr, 16);
            lineBytes_ = 0;
            if (chunkLeft_ > 0) {
                phase_ = Phase::chunkData;
            } else {
                phase_ = Phase::chunkTrailer;
                lineEmpty_ = true;
            }
            break;
        }
        case Phase::chunkTrailer: {
            const char c = data[i++];
            if (++lineBytes_ > kMaxChunkLineBytes) return Verdict::chunkLineTooLarge;
            if (c == '\n') {
                if (lineEmpty_) phase_ = Phase::bodyDone;
                lineEmpty_ = true;
            } else if (c != '\r') {
                lineEmpty_ = false;
            }
            break;
        }
        default:
            // The body is complete; what follows is the next request's, read once this one is answered.
            return Verdict::pass;
        }
    }
    return Verdict::pass;
}

bool RequestIntake::handlerReturned() {
    const bool mustClose = webSocket_ || chunkedBodyUnfinished();
    phase_ = Phase::head;
    headBytes_ = 0;
    lastPiece_.clear();
    webSocket_ = false;
    return mustClose;
}

std::string RequestIntake::describe(Verdict verdict) {
    switch (verdict) {
    case Verdict::pass:
        return "nothing wrong";
    case Verdict::headTooLarge:
        return "request head larger than 64 KiB";
    case Verdict::chunkLineTooLarge:
        return "chunk-size line or trailer larger than 64 KiB";
    case Verdict::chunksNotFollowed:
        return "chunked body that cannot be followed";
    }
    return "unknown";
}

} // namespace vantorel
