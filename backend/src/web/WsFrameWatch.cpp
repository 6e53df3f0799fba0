/*
 * Parses WebSocket frame headers incrementally from incoming byte chunks and reports, through an
 * observer, when frames begin and end, when they have no payload, and when a data frame exceeds
 * the bound. Header bytes, the bytes still needed and the payload left persist between feed calls,
 * so a header or payload may be split across any number of chunks. WsFrameWatch::observe adapts
 * read bytes to this parser and keeps the size of a too-large frame. The teardown functions close
 * the socket at once.
 */
#include "web/WsFrameWatch.h"

#include <boost/beast/websocket/teardown.hpp>

namespace vantorel {

namespace {

constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLengthMask = 0x7F;
constexpr unsigned char kOpcodeMask = 0x0F;
constexpr unsigned char kContinuation = 0x0;
constexpr unsigned char kText = 0x1;
constexpr unsigned char kBinary = 0x2;

} // namespace

bool WsFrameHeaders::feed(const unsigned char* data, std::size_t size, const Observer& observer) {
    // Once a frame was too large, every later call returns false without reading anything.
    if (tooLarge_) return false;
    std::size_t at = 0;
    while (at < size) {
        if (inPayload_) {
            // Payload bytes are only counted, never stored; take is bounded by what is left in
            // this chunk.
            const std::uint64_t take = std::min<std::uint64_t>(payloadLeft_, size - at);
            payloadLeft_ -= take;
            at += static_cast<std::size_t>(take);
            if (payloadLeft_ == 0) {
                inPayload_ = false;
                if (observer) observer(Event::frameEnded, 0);
            }
            continue;
        }
        if (headerBytes_ == 0 && observer) observer(Event::frameBegun, 0);
        header_[headerBytes_++] = data[at++];
        if (headerBytes_ == 2) {
            const unsigned char length = header_[1] & kLengthMask;
            // Example: a second byte of 0xFE has the mask bit set and a length of 126, so the
            // header needs 2 + 2 + 4 = 8 bytes.
            headerNeeded_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & kMaskBit) != 0 ? 4 : 0);
        }
        if (headerBytes_ >= 2 && headerBytes_ == headerNeeded_) {
            headerDone(observer);
            if (tooLarge_) return false;
        }
    }
    return true;
}

void WsFrameHeaders::headerDone(const Observer& observer) {
    const unsigned char length = header_[1] & kLengthMask;
    std::uint64_t payload = length;
    if (length == 126) {
        payload = (std::uint64_t(header_[2]) << 8) | header_[3];
    } else if (length == 127) {
        payload = 0;
        for (int i = 0; i < 8; ++i) payload = (payload << 8) | header_[2 + i];
    }
    const unsigned char opcode = header_[0] & kOpcodeMask;
    // The state is reset before any early return, so the next byte always starts a new header.
    headerBytes_ = 0;
    headerNeeded_ = 2;
    // Control frames (close, ping, pong) are exempt from the payload bound.
    const bool data = opcode == kContinuation || opcode == kText || opcode == kBinary;
    if (data && payload > maxPayload_) {
        tooLarge_ = true;
        if (observer) observer(Event::frameTooLarge, payload);
        return;
    }
    // A frame with no payload ends here, since no payload byte will follow.
    if (payload == 0) {
        if (observer) {
            observer(Event::emptyFrame, 0);
            observer(Event::frameEnded, 0);
        }
        return;
    }
    payloadLeft_ = payload;
    inPayload_ = true;
}

bool WsFrameWatch::observe(const char* data, std::size_t size) {
    const bool fine = headers_.feed(reinterpret_cast<const unsigned char*>(data), size,
                                    [this](WsFrameHeaders::Event event, std::uint64_t payload) {
                                        if (event == WsFrameHeaders::Event::frameTooLarge) tooLarge_ = payload;
                                        if (observer_) observer_(event, payload);
                                    });
    return fine;
}

void teardown(boost::beast::role_type, WsFrameWatch& stream, boost::system::error_code& ec) {
    // Errors from shutdown and close are ignored, so teardown always reports success.
    ec = {};
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

void beast_close_socket(WsFrameWatch& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

} // namespace vantorel
