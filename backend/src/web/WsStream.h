#pragma once

#include "web/WsChannel.h"
#include "web/WsFrameWatch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel {

// One WebSocket on the WebSocket library (Boost.Beast), read and written asynchronously on its connection's
// strand, without a thread of its own. It reads text messages assembled from frames and hands each to its
// owner, reading the next only once the owner says so; it writes what the registry's senders queue
// (WsChannel), in order, one frame per message. Its own rules:
//  - a frame carries at most `frameBytes` of payload, or the WebSocket ends (WsFrameWatch);
//  - a message of more than `messageBytes` keeps what came within them and drops the rest;
//  - a frame, from its first byte, arrives whole within `frameTime` while the WebSocket reads, or it ends;
//  - a frame without payload (an empty message or ping) ends it, as does the browser's close;
//  - binary messages, pings and pongs are read and dropped: they only show that the browser is there (the
//    library answers a ping with its pong, as the protocol asks);
//  - when more than `backlogBytes` wait to be taken, a sender waits for the browser to take them; a
//    browser that has taken none of a frame for `stallTime` is disconnected; with less than `atOnceBytes`
//    waiting a frame goes out at once (meter ticks are sent only then).
class WsStream : public WsChannel, public std::enable_shared_from_this<WsStream> {
public:
    struct Options {
        std::size_t frameBytes = 16384;
        std::size_t messageBytes = 10485760;
        std::chrono::milliseconds frameTime = std::chrono::seconds(10);
        std::size_t backlogBytes = 1024 * 1024;
        // Up to this much waiting to be written, a frame still goes out at once (canTakeAtOnce).
        std::size_t atOnceBytes = 16 * 1024;
        std::chrono::milliseconds stallTime = std::chrono::seconds(10);
    };

    enum class End {
        // The browser closed it, went away, or the close handshake completed.
        closed,
        emptyFrame,
        frameTooLarge,
        frameOverdue,
        // The browser took nothing (WsChannel::shutdown after a failed send, or the stall time).
        stalled,
        // Ended here (shutdown).
        shutDown,
        // The library refused what came (a protocol fault).
        failed,
    };
    struct Ending {
        End end = End::closed;
        // For frameTooLarge, the payload the frame announced; for failed, the library's words.
        std::uint64_t payload = 0;
        std::string text;
    };

    struct Callbacks {
        // A complete text message; no further message is read until resume(). On the strand.
        std::function<void(std::string message)> message;
        // Any frame arrived: data, ping, pong (for the silence watch). On the strand.
        std::function<void()> activity;
        // Once, when the WebSocket has ended and nothing more is read or written. On the strand.
        std::function<void(const Ending&)> ended;
    };

    // `early`: bytes that came after the handshake request, which belong to the WebSocket. `loop` keeps the
    // socket's I/O loop alive for as long as the stream is (a client may hold the stream after its server
    // has gone).
    WsStream(boost::asio::ip::tcp::socket socket, std::string early, Options options,
             std::shared_ptr<void> loop = nullptr);
    ~WsStream() override;

    using Executor = boost::asio::ip::tcp::socket::executor_type;
    Executor executor() { return ws_.get_executor(); }

    // Answers the handshake request with 101 and calls `done` on the strand (an error: it failed, and the
    // library answered the request itself).
    void accept(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                std::function<void(boost::system::error_code)> done);
    // Starts reading. On the strand.
    void start(Callbacks callbacks);
    // The owner handled the last message: read the next. Any thread.
    void resume();

    // WsChannel, from any thread.
    bool sendText(const std::string& text, std::chrono::milliseconds wait) override;
    bool canTakeAtOnce() const override;
    void sendClose() override;
    void shutdown() override;

private:
    struct Item {
        bool close = false;
        std::string text;
    };

    void read();
    void onRead(boost::system::error_code ec, std::size_t n);
    void onFrameEvent(WsFrameHeaders::Event event, std::uint64_t payload);
    void armFrameTimer();
    void writeNext();
    void onWritten(boost::system::error_code ec);
    // Ends the WebSocket with the first reason given; later ones are ignored. A browser that broke a rule of
    // this stream's is told with a close frame (normal closure) before the connection closes.
    void end(Ending ending);
    void sayGoodbyeAndClose();

    // First: the last to go, after the socket and timers that belong to its loop.
    std::shared_ptr<void> loop_;
    const Options options_;
    boost::beast::websocket::stream<WsFrameWatch> ws_;
    boost::asio::steady_timer frameTimer_;
    boost::asio::steady_timer stallTimer_;
    Callbacks callbacks_;
    std::vector<char> readBuffer_;
    std::string message_;
    bool messageOverflowed_ = false;
    bool reading_ = false;
    bool paused_ = false;
    bool inFrame_ = false;
    bool frameTimerArmed_ = false;
    bool emptyFrame_ = false;
    bool ended_ = false;
    Ending ending_;

    mutable std::mutex writeMutex_;
    std::condition_variable drained_;
    std::deque<Item> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool writeClosed_ = false;
    Item current_;
    std::uint64_t writeSequence_ = 0;
};

} // namespace vantorel
