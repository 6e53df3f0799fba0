/*
 * Runs one WebSocket on its connection's executor. It reads frames into a bounded text message,
 * hands each complete message to the owner and then pauses until resume(). It writes a
 * mutex-guarded queue of text and close items one at a time, so senders on any thread only queue
 * and post writeNext onto the executor. Frame events from the framing layer drive a per-frame
 * timer, and a stall timer guards each write. end() is the single way out: it records the first
 * reason, closes the socket or sends its own close frame, shuts the write queue, wakes blocked
 * senders and calls the owner's ended callback.
 */
#include "web/WsStream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vantorel {

namespace websocket = boost::beast::websocket;

// The frame-event lambda holds a raw this; the framing layer is the member ws_'s next layer, so it
// cannot outlive the stream. readBuffer_ holds frameBytes, the most one read takes.
WsStream::WsStream(boost::asio::ip::tcp::socket socket, std::string early, Options options,
                   std::shared_ptr<void> loop)
    : loop_(std::move(loop)), options_(options),
      ws_(std::move(socket), options.frameBytes, std::move(early),
          [this](WsFrameHeaders::Event event, std::uint64_t payload) { onFrameEvent(event, payload); }),
      frameTimer_(ws_.get_executor()), stallTimer_(ws_.get_executor()), readBuffer_(options.frameBytes) {
    // One frame per message, as browsers and the service's own clients read them; no size of message is
    // refused by the library: messageBytes is this stream's own.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    // Drops the Server header from the 101 response the library writes.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(boost::beast::http::field::server); }));
}

WsStream::~WsStream() = default;

void WsStream::accept(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                      std::function<void(boost::system::error_code)> done) {
    // The handler holds a reference to the stream, so it lives until the accept completes even if
    // the owner lets go meanwhile.
    ws_.async_accept(request, [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec) {
        done(ec);
    });
}

void WsStream::start(Callbacks callbacks) {
    if (ended_) {
        // Ended before its owner listened (shut down meanwhile): the owner still hears of it.
        if (callbacks.ended) callbacks.ended(ending_);
        return;
    }
    callbacks_ = std::move(callbacks);
    // The library calls this for ping, pong and close frames while a read this stream started is
    // under way, and that read's handler holds the stream, so the raw this stays valid.
    ws_.control_callback([this](websocket::frame_type, boost::beast::string_view) {
        if (callbacks_.activity) callbacks_.activity();
        // An empty ping or pong: ended once the library is done with the frame.
        if (emptyFrame_) {
            boost::asio::post(ws_.get_executor(),
                              [self = shared_from_this()] { self->end({End::emptyFrame, 0, {}}); });
        }
    });
    read();
}

void WsStream::read() {
    // reading_ keeps at most one read outstanding; resume(), start() and onRead() all come through
    // here.
    if (ended_ || reading_) return;
    reading_ = true;
    ws_.async_read_some(boost::asio::buffer(readBuffer_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void WsStream::onRead(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (ended_) return;
    if (ec) {
        // The framing layer's refusals come back as read errors, so they are told apart first;
        // only these two reasons lead to the goodbye close frame in end(). Ordinary disconnects
        // count as closed, and any other error is a failure carrying the library's message.
        if (ws_.next_layer().tooLarge() > 0) {
            end({End::frameTooLarge, ws_.next_layer().tooLarge(), {}});
        } else if (emptyFrame_) {
            end({End::emptyFrame, 0, {}});
        } else if (ec == websocket::error::closed || ec == boost::asio::error::eof ||
                   ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
                   ec == boost::asio::error::broken_pipe) {
            end({End::closed, 0, {}});
        } else {
            end({End::failed, 0, ec.message()});
        }
        return;
    }
    // Any data counts as activity, binary included.
    if (callbacks_.activity) callbacks_.activity();
    if (emptyFrame_) {
        end({End::emptyFrame, 0, {}});
        return;
    }
    // Whether the message is complete is taken before appending, and the opcode is checked per
    // read.
    const bool done = ws_.is_message_done();
    if (ws_.got_text()) {
        // A message that outgrows its bound keeps what came before, never a part after a gap.
        if (!messageOverflowed_ && message_.size() + n <= options_.messageBytes) {
            message_.append(readBuffer_.data(), n);
        } else {
            messageOverflowed_ = true;
        }
    }
    if (!done) {
        read();
        return;
    }
    const bool text = ws_.got_text();
    // Reset here so that the next message starts fresh, whether this one was text or binary.
    messageOverflowed_ = false;
    if (!text) {
        // Binary payload never reaches message_, since only text is appended; clearing it keeps
        // the next message clean all the same.
        message_.clear();
        read();
        return;
    }
    // While paused no read is started, and frameBegun arms no timer until resume().
    paused_ = true;
    // The owner may take its time: a frame begun meanwhile has its time from when reading goes on.
    frameTimer_.cancel();
    frameTimerArmed_ = false;
    std::string message;
    message.swap(message_);
    if (callbacks_.message) callbacks_.message(std::move(message));
}

void WsStream::resume() {
    // Posted so that any thread may call it; a frame begun during the pause gets its full
    // frameTime from now.
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->paused_ = false;
        if (self->ended_) return;
        if (self->inFrame_) self->armFrameTimer();
        self->read();
    });
}

void WsStream::onFrameEvent(WsFrameHeaders::Event event, std::uint64_t) {
    switch (event) {
    case WsFrameHeaders::Event::frameBegun:
        inFrame_ = true;
        if (!paused_ && !frameTimerArmed_) armFrameTimer();
        break;
    case WsFrameHeaders::Event::frameEnded:
        inFrame_ = false;
        frameTimer_.cancel();
        frameTimerArmed_ = false;
        break;
    case WsFrameHeaders::Event::emptyFrame:
        emptyFrame_ = true;
        break;
    // The announced size is read back from the framing layer in onRead, where the failed read ends
    // the stream.
    case WsFrameHeaders::Event::frameTooLarge:
        break;
    }
}

void WsStream::armFrameTimer() {
    frameTimerArmed_ = true;
    frameTimer_.expires_after(options_.frameTime);
    frameTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A cancel can come too late for a wait that has already completed, so the handler checks
        // again that the frame is still under way and the timer still meant.
        if (ec || self->ended_ || !self->inFrame_ || !self->frameTimerArmed_ || self->paused_) return;
        self->end({End::frameOverdue, 0, {}});
    });
}

// Queues under the lock; the first item after the queue went idle posts writeNext. Above
// backlogBytes the caller blocks for up to `wait`, woken after each written frame. Example: with a
// 1 MiB bound and 1.2 MiB queued, it returns once writes bring the total to 1 MiB or less. On a
// timeout the text stays queued but false is returned, and after end() false is returned at once.
bool WsStream::sendText(const std::string& text, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (writeClosed_) return false;
    queue_.push_back({false, text});
    queuedBytes_ += text.size();
    if (!writing_) {
        writing_ = true;
        boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    }
    if (queuedBytes_ <= options_.backlogBytes) return true;
    const bool drained =
        drained_.wait_for(lock, wait, [this] { return writeClosed_ || queuedBytes_ <= options_.backlogBytes; });
    return drained && !writeClosed_;
}

bool WsStream::canTakeAtOnce() const {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return !writeClosed_ && queuedBytes_ < options_.atOnceBytes;
}

void WsStream::sendClose() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // At most one close is queued or in flight; it goes out after the texts queued before it.
    if (writeClosed_) return;
    for (const Item& item : queue_) {
        if (item.close) return;
    }
    if (current_.close) return;
    queue_.push_back({true, {}});
    if (!writing_) {
        writing_ = true;
        boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    }
}

void WsStream::shutdown() {
    // Ended on the executor; closing the socket here also cuts short a goodbye close frame started
    // by an earlier end().
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->end({End::shutDown, 0, {}});
        // Also a goodbye under way ends now: nothing of the stream waits on its loop any more.
        boost::system::error_code ignored;
        self->stallTimer_.cancel();
        self->frameTimer_.cancel();
        self->ws_.next_layer().socket().close(ignored);
    });
}

void WsStream::writeNext() {
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        // writing_ is cleared only here, under the lock, so senders start a new chain only when
        // none runs.
        if (queue_.empty() || ended_) {
            writing_ = false;
            return;
        }
        current_ = std::move(queue_.front());
        queue_.pop_front();
    }
    // The sequence ties this stall wait to this write: onWritten bumps it, so a wait that fires
    // after the write finished does nothing.
    const std::uint64_t sequence = ++writeSequence_;
    stallTimer_.expires_after(options_.stallTime);
    stallTimer_.async_wait([self = shared_from_this(), sequence](boost::system::error_code ec) {
        if (ec || self->ended_ || self->writeSequence_ != sequence) return;
        self->end({End::stalled, 0, {}});
    });
    if (current_.close) {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](boost::system::error_code ec) { self->onWritten(ec); });
        return;
    }
    // Every frame written is a text frame.
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(current_.text),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onWritten(ec); });
}

void WsStream::onWritten(boost::system::error_code ec) {
    const bool wasClose = current_.close;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        const std::size_t size = current_.text.size();
        // A close item has no text, so it subtracts nothing; the clamp keeps the count from
        // wrapping after end() has reset it.
        queuedBytes_ = queuedBytes_ >= size ? queuedBytes_ - size : 0;
        current_ = {};
    }
    drained_.notify_all();
    // Ended meanwhile: the stall timer is the close's now.
    if (ended_) return;
    ++writeSequence_;
    stallTimer_.cancel();
    if (ec || wasClose) {
        // After our close frame the close handshake is over; a failed write means the browser is gone.
        end({End::closed, 0, {}});
        return;
    }
    writeNext();
}

void WsStream::end(Ending ending) {
    // Only the first reason counts, and the owner hears only that one.
    if (ended_) return;
    ended_ = true;
    ending_ = ending;
    frameTimer_.cancel();
    stallTimer_.cancel();
    const bool goodbye = ending.end == End::emptyFrame || ending.end == End::frameTooLarge ||
                         ending.end == End::frameOverdue;
    boost::system::error_code ignored;
    if (goodbye) {
        sayGoodbyeAndClose();
    } else {
        ws_.next_layer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        ws_.next_layer().socket().close(ignored);
    }
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        writeClosed_ = true;
        queue_.clear();
        // Only the frame in flight still counts, so the onWritten that follows brings the total to
        // zero; senders woken here return false.
        queuedBytes_ = current_.text.size();
    }
    drained_.notify_all();
    Callbacks callbacks;
    // The ended callback is taken out before every callback is dropped and is called last, so the
    // owner may let go of the stream inside it.
    callbacks.ended = std::move(callbacks_.ended);
    // The owner's callbacks may hold the owner, which holds this stream: let go of them.
    callbacks_ = {};
    if (callbacks.ended) callbacks.ended(ending_);
}

void WsStream::sayGoodbyeAndClose() {
    // The library takes no more part: what it has under way is cancelled, and the close frame (unmasked,
    // status 1000) goes out on the socket itself.
    static const unsigned char kNormalClosure[] = {0x88, 0x02, 0x03, 0xE8};
    auto& socket = ws_.next_layer().socket();
    boost::system::error_code ignored;
    // Cancelling makes the library's pending reads and writes finish with errors, which onRead and
    // onWritten ignore once ended_ is set.
    socket.cancel(ignored);
    // The stall timer bounds the close frame's write: a browser that takes none of it is cut off
    // when the timer fires.
    stallTimer_.expires_after(options_.stallTime);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code closing;
        self->ws_.next_layer().socket().close(closing);
    });
    boost::asio::async_write(socket, boost::asio::buffer(kNormalClosure),
                             [self = shared_from_this()](boost::system::error_code, std::size_t) {
                                 boost::system::error_code closing;
                                 self->stallTimer_.cancel();
                                 auto& done = self->ws_.next_layer().socket();
                                 done.shutdown(boost::asio::ip::tcp::socket::shutdown_both, closing);
                                 done.close(closing);
                             });
}

} // namespace vantorel
