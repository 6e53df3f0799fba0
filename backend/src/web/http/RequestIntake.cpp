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

RequestIntake::RequestIntake(Clock::time_point connectedAt)
    : headDeadline_(connectedAt + kHeadTime), requestDeadline_(connectedAt + kRequestTime) {}

std::optional<RequestIntake::Clock::time_point> RequestIntake::headDeadline() const {
    return phase_ == Phase::head ? headDeadline_ : std::nullopt;
}

std::optional<RequestIntake::Clock::time_point> RequestIntake::readDeadline() const {
    switch (phase_) {
    case Phase::head:
        return headDeadline_;
    case Phase::chunkSizeLine:
    case Phase::chunkData:
    case Phase::chunkTrailer:
        return requestDeadline_;
    case Phase::handler:
    case Phase::bodyDone:
        break;
    }
    return std::nullopt;
}

RequestIntake::Verdict RequestIntake::lateVerdict() const {
    return phase_ == Phase::head ? Verdict::headTooSlow : Verdict::requestTooSlow;
}

bool RequestIntake::awaitingNextHead() const { return phase_ == Phase::head && !headDeadline_; }

bool RequestIntake::chunkedBodyUnfinished() const {
    return phase_ == Phase::chunkSizeLine || phase_ == Phase::chunkData || phase_ == Phase::chunkTrailer;
}

RequestIntake::Verdict RequestIntake::received(const char* data, std::size_t size, Clock::time_point now) {
    switch (phase_) {
    case Phase::head:
        return scanHead(data, size, now);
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

RequestIntake::Verdict RequestIntake::scanHead(const char* data, std::size_t size, Clock::time_point now) {
    if (size == 0) return Verdict::pass;
    // On a kept-alive connection the time for the next head runs from its first byte.
    if (!headDeadline_) {
        headDeadline_ = now + kHeadTime;
        requestDeadline_ = now + kRequestTime;
    }
    // More bytes asked for after an end was seen: the library did not take that for the end, so
    // everything counts again from here.
    headEndSeen_ = false;
    afterHead_.clear();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (++headBytes_ > kMaxHeadBytes) return Verdict::headTooLarge;
        if (c == '\n') {
            if (lineEmpty_) {
                headEndSeen_ = true;
                afterHead_.assign(data + i + 1, size - i - 1);
                return Verdict::pass;
            }
            lineEmpty_ = true;
        } else if (c != '\r') {
            lineEmpty_ = false;
        }
    }
    return Verdict::pass;
}

RequestIntake::Verdict RequestIntake::headRead(bool chunked, bool webSocketHandshake) {
    const bool endSeen = headEndSeen_;
    std::string body;
    body.swap(afterHead_);
    headDeadline_.reset();
    headBytes_ = 0;
    lineEmpty_ = true;
    headEndSeen_ = false;
    webSocket_ = webSocketHandshake;
    if (webSocketHandshake || !chunked) {
        phase_ = Phase::handler;
        return Verdict::pass;
    }
    // The chunks are followed from the byte after the head; that byte is known only when the head's end
    // came in the bytes received for this request.
    if (!endSeen) return Verdict::chunksNotFollowed;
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
    headDeadline_.reset();
    requestDeadline_.reset();
    headBytes_ = 0;
    lineEmpty_ = true;
    headEndSeen_ = false;
    afterHead_.clear();
    webSocket_ = false;
    return mustClose;
}

std::string RequestIntake::describe(Verdict verdict) {
    switch (verdict) {
    case Verdict::pass:
        return "nothing wrong";
    case Verdict::headTooSlow:
        return "request head not complete within 10 s";
    case Verdict::requestTooSlow:
        return "request not complete within 30 s";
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
