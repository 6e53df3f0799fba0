#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace vantorel {

// Follows the frame headers of a WebSocket's incoming bytes as they pass (RFC 6455, section 5.2), for what
// the WebSocket library leaves to its user: how large one frame may be, how long one frame may take to
// arrive from its first byte, and frames without payload. Pure: fed bytes, it tells what began and ended.
class WsFrameHeaders {
public:
    enum class Event { frameBegun, frameEnded, emptyFrame, frameTooLarge };
    using Observer = std::function<void(Event event, std::uint64_t payloadBytes)>;

    // Data frames (text, binary, continuation) may carry at most `maxPayload` bytes.
    explicit WsFrameHeaders(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    // The bytes, in the order they arrived; false once a frame is too large (the stream must end).
    bool feed(const unsigned char* data, std::size_t size, const Observer& observer);

private:
    void headerDone(const Observer& observer);

    const std::size_t maxPayload_;
    // Bytes of the current header, and how many it needs (2, then more for long lengths and the mask).
    unsigned char header_[14] = {};
    std::size_t headerBytes_ = 0;
    std::size_t headerNeeded_ = 2;
    std::uint64_t payloadLeft_ = 0;
    bool inPayload_ = false;
    bool tooLarge_ = false;
};

// A TCP socket as the WebSocket library's next layer, with WsFrameHeaders watching every byte read: a frame
// larger than the bound fails the read, and the observer hears when frames begin and end. Bytes that came
// with the handshake request, before the WebSocket began, are read first.
class WsFrameWatch {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    WsFrameWatch(boost::asio::ip::tcp::socket socket, std::size_t maxPayload, std::string early,
                 WsFrameHeaders::Observer observer)
        : socket_(std::move(socket)), headers_(maxPayload), early_(std::move(early)), observer_(std::move(observer)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // The payload of the frame that was too large, once one was.
    std::uint64_t tooLarge() const { return tooLarge_; }

    template <class MutableBufferSequence, class ReadHandler>
    BOOST_ASIO_INITFN_RESULT_TYPE(ReadHandler, void(boost::system::error_code, std::size_t))
    async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
            [this](auto&& done, const MutableBufferSequence& into) {
                auto executor = boost::asio::get_associated_executor(done, socket_.get_executor());
                if (!early_.empty()) {
                    const std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(early_));
                    const std::string taken = early_.substr(0, n);
                    early_.erase(0, n);
                    boost::system::error_code ec;
                    if (!observe(taken.data(), taken.size())) ec = boost::asio::error::message_size;
                    boost::asio::post(executor, [done = std::move(done), ec, n]() mutable { done(ec, n); });
                    return;
                }
                socket_.async_read_some(
                    into, boost::asio::bind_executor(executor, [this, into, done = std::move(done)](
                                                                   boost::system::error_code ec, std::size_t n) mutable {
                        if (!ec && n > 0 && !observeBuffers(into, n)) ec = boost::asio::error::message_size;
                        done(ec, n);
                    }));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    BOOST_ASIO_INITFN_RESULT_TYPE(WriteHandler, void(boost::system::error_code, std::size_t))
    async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return socket_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

private:
    bool observe(const char* data, std::size_t size);
    template <class MutableBufferSequence>
    bool observeBuffers(const MutableBufferSequence& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer piece(*it);
            const std::size_t take = std::min(n, piece.size());
            if (!observe(static_cast<const char*>(piece.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    boost::asio::ip::tcp::socket socket_;
    WsFrameHeaders headers_;
    std::string early_;
    WsFrameHeaders::Observer observer_;
    std::uint64_t tooLarge_ = 0;
};

// The WebSocket library's closing of its next layer once the close handshake is done, and of its lowest
// layer on a time-out (never set). The server closes the connection at once, as the protocol has the
// server do, rather than wait for the browser to close its side first (the library's own way, which a
// client that never closes would hold open for ever).
void teardown(boost::beast::role_type role, WsFrameWatch& stream, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, WsFrameWatch& stream, TeardownHandler&& handler) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
    boost::asio::post(executor, [done = std::forward<TeardownHandler>(handler)]() mutable {
        done(boost::system::error_code{});
    });
}
void beast_close_socket(WsFrameWatch& stream);

} // namespace vantorel
