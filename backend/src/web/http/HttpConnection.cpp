#include "web/http/HttpConnection.h"

#include "web/ClientAddress.h"
#include "web/LogLimiter.h"
#include "web/UiAuth.h"
#include "web/WsHandler.h"
#include "web/WsSession.h"
#include "web/WsStream.h"
#include "web/http/Handlers.h"
#include "web/http/RequestHead.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Timestamp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vantorel {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Poco::Logger& httpLogger() { return Poco::Logger::get("vantorel.http"); }

constexpr std::size_t kReadStep = 4096;
constexpr std::size_t kWriteStep = 64 * 1024;
// A reply is read away for this long after the server closed its side, so that the client reads the reply
// rather than a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 64 * 1024;
// A client text (a parser's complaint quoting it) in a log line.
constexpr std::size_t kLoggedTextBytes = 160;

const char* const kMalformed = R"({"ok":false,"error":"malformed request"})";
const char* const kHeadTooLarge = R"({"ok":false,"error":"request head too large"})";
const char* const kTooManyFields = R"({"ok":false,"error":"too many header fields"})";
const char* const kHandlerFailed = R"({"ok":false,"error":"request routing failed -- see the service log"})";

Poco::Net::SocketAddress socketAddressOf(const asio::ip::tcp::endpoint& endpoint) {
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

// The program's own embedded files, each unscrambled once, at its first reply, and shared by every reply
// after it: a connection sending one holds no copy nor piece of it, however slowly the client takes it.
// Only files of the program's table, whose bytes live as long as the program; any other (a test's table)
// is unscrambled a piece at a time on its way out. Null for those.
const std::string* sharedPlainBytes(const EmbeddedAsset& asset) {
    static const std::unordered_set<const unsigned char*> programFiles = [] {
        std::unordered_set<const unsigned char*> files;
        for (const EmbeddedAssetRow& row : webAssetRows()) files.insert(row.asset.data);
        return files;
    }();
    static std::mutex mutex;
    static std::unordered_map<const unsigned char*, std::unique_ptr<const std::string>> plain;
    if (asset.data == nullptr || programFiles.count(asset.data) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    auto& bytes = plain[asset.data];
    if (!bytes) bytes = std::make_unique<const std::string>(unscrambledBytes(asset));
    return bytes->size() == asset.size ? bytes.get() : nullptr;
}

bool isHead(const Poco::Net::HTTPRequest& request) { return request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD; }

bool isLoginTarget(std::string_view target) {
    return target.substr(0, target.find('?')) == "/api/login";
}

bool expectsContinue(const Poco::Net::HTTPRequest& request) {
    return Poco::icompare(request.get("Expect", ""), "100-continue") == 0;
}

} // namespace

HttpConnection::HttpConnection(std::shared_ptr<ServerContext> context, asio::ip::tcp::socket socket,
                               RequestBudget::Clock::time_point acceptedAt)
    : context_(std::move(context)), socket_(std::move(socket)), timer_(socket_.get_executor()),
      id_(ConnectionLimits::newId()), acceptedAt_(acceptedAt), buffer_(RequestHead::kMaxBytes) {
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = socketAddressOf(remote);
    const auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = socketAddressOf(local);
    key_ = ClientAddress::keyOf(peer_.host());
}

HttpConnection::~HttpConnection() {
    if (handedOver_) return;
    if (counted_) context_->limits().release(id_);
    context_->untrack(id_);
}

void HttpConnection::start() {
    context_->track(id_, std::weak_ptr<ServerContext::Open>(shared_from_this()));
    if (context_->stopping()) {
        close();
        return;
    }
    const bool loopback = UiAuth::isLoopbackAddress(peer_.host());
    std::weak_ptr<HttpConnection> weak = shared_from_this();
    // Its descriptor stays open while it is counted (close releases it first), so that the limits may ask
    // the kernel whether its first bytes wait while an I/O thread is busy elsewhere.
    const int fd = socket_.native_handle();
    const ConnectionLimits::Refusal refusal = context_->limits().admit(
        id_, key_, loopback,
        [weak] {
            if (auto self = weak.lock()) self->abort();
        },
        [fd] {
            int waiting = 0;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
        });
    if (refusal != ConnectionLimits::Refusal::none) {
        refuseConnection(refusal);
        return;
    }
    counted_ = true;
    budget_.emplace(acceptedAt_);
    awaitRequest(true);
}

void HttpConnection::abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void HttpConnection::awaitRequest(bool first) {
    if (closed_) return;
    if (counted_) context_->limits().setQuiet(id_, true);
    if (buffer_.size() > 0) {
        // Pipelined: no reply is prepared for it before the client has taken the previous one, so that a
        // client that reads nothing holds one reply at most.
        if (!first && phase_ != Phase::drain && untaken() > 0) {
            drainUntil_ = RequestBudget::Clock::now() + kKeepAliveTime;
            drainWait_ = kFirstDrainWait;
            drain();
            return;
        }
        // Its head came with the previous request's bytes, and its time begins now.
        if (!first) budget_.emplace(RequestBudget::Clock::now());
        phase_ = Phase::head;
        arm(Phase::head, budget_->headDeadline());
        scanHead();
        return;
    }
    // An idle connection holds nothing but its descriptor.
    scan_ = {};
    buffer_.shrink_to_fit();
    holdBytes();
    phase_ = first ? Phase::firstHead : Phase::idle;
    arm(phase_, first ? budget_->headDeadline() : RequestBudget::Clock::now() + kKeepAliveTime);
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this(), first](boost::system::error_code ec) {
                           if (ec || self->closed_) return;
                           // Its first bytes are marked before they are read: until then the kernel holds
                           // them, where the limits see them, and from then on the mark does, so that no
                           // moment leaves a connection that spoke looking silent to a full table.
                           if (first && self->counted_ && !self->spoke_) {
                               self->spoke_ = true;
                               self->context_->limits().spoke(self->id_);
                           }
                           if (!first) self->budget_.emplace(RequestBudget::Clock::now());
                           self->readHead();
                       });
}

std::size_t HttpConnection::untaken() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), TIOCOUTQ, &queued) != 0) return 0;
    return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

void HttpConnection::drain() {
    phase_ = Phase::drain;
    if (untaken() == 0) {
        awaitRequest(false);
        return;
    }
    const auto now = RequestBudget::Clock::now();
    if (now >= drainUntil_) {
        // Nothing taken for as long as a kept-alive connection waits for its next request.
        close();
        return;
    }
    // Looked at again less and less often: thousands of such connections cost the loop little.
    arm(Phase::drain, std::min(now + drainWait_, drainUntil_));
    drainWait_ = std::min(drainWait_ * 2, kLastDrainWait);
}

void HttpConnection::readHead() {
    phase_ = Phase::head;
    arm(Phase::head, budget_->headDeadline());
    const std::size_t space = RequestHead::kMaxBytes - buffer_.size();
    socket_.async_read_some(buffer_.prepare(std::min(space, kReadStep)),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (self->closed_) return;
                                if (ec) {
                                    self->close();
                                    return;
                                }
                                self->buffer_.commit(n);
                                if (n > 0 && self->counted_ && !self->spoke_) {
                                    self->spoke_ = true;
                                    self->context_->limits().spoke(self->id_);
                                }
                                if (self->budget_->received(n) != RequestBudget::Verdict::pass) {
                                    self->close();
                                    return;
                                }
                                if (!self->holdBytes()) return;
                                self->scanHead();
                            });
}

void HttpConnection::scanHead() {
    const auto data = buffer_.data();
    scan_ = RequestHead::find(std::string_view(static_cast<const char*>(data.data()), data.size()), scan_);
    switch (scan_.scan) {
    case RequestHead::Scan::complete:
        onHead(scan_.skipped, scan_.end);
        return;
    case RequestHead::Scan::tooLarge:
        refuse(431, "Request Header Fields Too Large", kHeadTooLarge);
        return;
    case RequestHead::Scan::tooManyFields:
        refuse(431, "Request Header Fields Too Large", kTooManyFields);
        return;
    case RequestHead::Scan::needMore:
        readHead();
        return;
    }
}

void HttpConnection::onHead(std::size_t skipped, std::size_t end) {
    disarm();
    const auto data = buffer_.data();
    const std::string_view head(static_cast<const char*>(data.data()) + skipped, end - skipped);
    if (const RequestHead::Fault fault = RequestHead::check(head); fault != RequestHead::Fault::none) {
        refuseMalformed(RequestHead::describe(fault));
        return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(RequestHead::kMaxBytes));
    // The bounds on bodies are this server's own (BodyUse, RequestBudget). Not boost::none: the library
    // compares a length with it as with any optional, and every length is more than none.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
    boost::system::error_code ec;
    parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser_->is_header_done()) {
        refuseMalformed(ec ? ec.message() : "an incomplete head");
        return;
    }
    buffer_.consume(end);
    scan_ = {};

    const auto& message = parser_->get();
    response_ = std::make_unique<ServedResponse>();
    request_ = std::make_unique<ServedRequest>(peer_, local_, *response_);
    try {
        request_->setMethod(std::string(message.method_string()));
        request_->setURI(std::string(message.target()));
        request_->setVersion(message.version() == 10 ? Poco::Net::HTTPMessage::HTTP_1_0
                                                     : Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& field : message) request_->add(std::string(field.name_string()), std::string(field.value()));
    } catch (const Poco::Exception& e) {
        refuseMalformed(e.displayText());
        return;
    }

    // Who sent it, worked out once for everything that follows.
    RequestIdentity identity = RequestIdentity::of(*request_);
    ConnectionLimits& limits = context_->limits();
    if (counted_) limits.setQuiet(id_, false);
    if (counted_ && identity.loopbackPeer && identity.forwarded) {
        // A proxy on this machine forwarded it: the connection is its client's from now on.
        const ConnectionLimits::Refusal refusal = limits.forwarded(id_, identity.key);
        if (refusal != ConnectionLimits::Refusal::none) {
            counted_ = false;
            key_ = identity.key;
            refuseConnection(refusal);
            return;
        }
        key_ = identity.key;
    }
    // The head shows who sends on the connection: a live session's cookie makes it an operator's, a login
    // keeps it from being refused for its address; a stranger's beyond its address's share goes.
    if (counted_ && !identity.machineItself()) {
        ConnectionLimits::Standing standing = ConnectionLimits::Standing::stranger;
        if (identity.liveSession) {
            standing = ConnectionLimits::Standing::session;
        } else if (message.method() == http::verb::post && isLoginTarget(std::string_view(message.target().data(), message.target().size()))) {
            standing = ConnectionLimits::Standing::login;
        }
        // A browser's login body comes in the same segment as its head: read already, it waits for nothing.
        const auto announced = parser_->content_length();
        const bool bodyRead = standing == ConnectionLimits::Standing::login && announced &&
                              buffer_.size() >= *announced;
        const ConnectionLimits::Refusal refusal = limits.decide(id_, standing, bodyRead);
        if (refusal != ConnectionLimits::Refusal::none) {
            counted_ = false;
            refuseConnection(refusal);
            return;
        }
    }

    if (identity.machineItself()) {
        priority_ = HandlerPool::Priority::machineItself;
    } else if (identity.liveSession) {
        priority_ = HandlerPool::Priority::session;
    } else {
        priority_ = HandlerPool::Priority::rest;
    }
    request_->setIdentity(std::move(identity));
    ServerContext* context = context_.get();
    const ConnectionLimits::Id id = id_;
    request_->setWebSocketGate(
        [context, id](const std::string& session) { return context->limits().openWebSocket(id, session); },
        limits.bounds());

    ++requests_;
    keepAlive_ = parser_->keep_alive() && requests_ < kMaxRequestsPerConnection;
    response_->setVersion(request_->getVersion());
    response_->setDate(Poco::Timestamp());
    response_->setKeepAlive(keepAlive_);
    response_->setHeadOnly(isHead(*request_));

    handler_.reset(context_->factory().createRequestHandler(*request_));
    webSocket_ = dynamic_cast<WsHandler*>(handler_.get());
    webSocketHandshake_ = webSocket_ != nullptr && isWebSocketUpgrade(*request_);
    if (priority_ == HandlerPool::Priority::rest && dynamic_cast<LoginHandler*>(handler_.get()) != nullptr) {
        priority_ = HandlerPool::Priority::login;
    }
    // Admission: logins and strangers' requests wait for a handler thread only so many at once; the
    // machine itself and live sessions always wait, ahead of them.
    if (priority_ == HandlerPool::Priority::login || priority_ == HandlerPool::Priority::rest) {
        HandlerPool& pool = context_->pool();
        if (pool.waiting(HandlerPool::Priority::login) + pool.waiting(HandlerPool::Priority::rest) >=
            context_->maxWaiting()) {
            LogLimiter::instance().write(httpLogger(), Poco::Message::PRIO_WARNING, "refused|" + key_ + "|waiting",
                                         "refused a request from " + key_ + ": " +
                                             std::to_string(context_->maxWaiting()) +
                                             " logins and requests without a session wait for a handler already");
            refuse(503, "Service Unavailable", kTooManyConnections);
            return;
        }
    }
    bodyUse_ = static_cast<int>(webSocketHandshake_ ? BodyUse::none : bodyUseOf(*handler_, *request_));
    readBody();
}

void HttpConnection::readBody() {
    if (parser_->is_done()) {
        bodyDone(BodyEnd::none);
        return;
    }
    phase_ = Phase::body;
    const auto use = static_cast<BodyUse>(bodyUse_);
    const auto now = RequestBudget::Clock::now();
    auto deadline = budget_->requestDeadline();
    std::uint64_t announcedBound = 0;
    switch (use) {
    case BodyUse::none:
        bodyLimit_ = kDiscardBodyBytes;
        announcedBound = kDiscardBodyBytes;
        deadline = std::min(deadline, now + std::chrono::milliseconds(kDiscardBodyMilliseconds));
        break;
    case BodyUse::small:
        // One byte more than the handler reads tells it the body is longer.
        bodyLimit_ = kSmallBodyBytes + 1;
        announcedBound = kSmallBodyBytes;
        deadline = std::min(deadline, now + std::chrono::milliseconds(kDiscardBodyMilliseconds));
        break;
    case BodyUse::whole:
        bodyLimit_ = kMaxRequestBodyBytes + 1;
        announcedBound = std::numeric_limits<std::uint64_t>::max();
        break;
    }
    // A body announced longer than what would be read of it is not read at all.
    const auto announced = parser_->content_length();
    if (announced && *announced > announcedBound) {
        bodyDone(BodyEnd::unread);
        return;
    }
    // One deadline for the whole body, however its bytes come.
    arm(Phase::body, deadline);
    if (expectsContinue(*request_)) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->readBodyPiece();
                          });
        return;
    }
    readBodyPiece();
}

void HttpConnection::readBodyPiece() {
    auto& body = parser_->get().body();
    body.data = piece();
    body.size = kPieceBytes;
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t used) {
        if (self->closed_) return;
        if (self->budget_->received(used) != RequestBudget::Verdict::pass) {
            self->close();
            return;
        }
        self->onBodyRead(ec);
    });
}

void HttpConnection::onBodyRead(boost::system::error_code ec) {
    const std::size_t got = kPieceBytes - parser_->get().body().size;
    const auto use = static_cast<BodyUse>(bodyUse_);
    if (use == BodyUse::none) {
        bodyRead_ += got;
        if (bodyRead_ > bodyLimit_) {
            bodyDone(BodyEnd::unread);
            return;
        }
    } else if (got > 0) {
        body_.append(piece(), std::min(got, bodyLimit_ - std::min(bodyLimit_, body_.size())));
    }
    if (!holdBytes()) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
        if (ec == asio::error::operation_aborted && use == BodyUse::whole) {
            // The request's time is up: the connection ends, as any request's that runs out of time.
            close();
        } else if (ec == http::error::partial_message || ec == asio::error::eof ||
                   ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            // Cut short by its sender, or not in time: a body nobody reads was not needed, and what came of one
            // that would have been read is no body; its handler says so.
            bodyDone(BodyEnd::incomplete);
        } else if (ec == http::error::buffer_overflow) {
            // A chunk-size line with its extensions (or a trailer line) longer than a head may be.
            close();
        } else {
            refuseMalformed(ec.message());
        }
        return;
    }
    if (parser_->is_done()) {
        bodyDone(BodyEnd::complete);
        return;
    }
    if (use != BodyUse::none && body_.size() >= bodyLimit_) {
        bodyDone(BodyEnd::overLimit);
        return;
    }
    readBodyPiece();
}

void HttpConnection::bodyDone(BodyEnd end) {
    disarm();
    const auto use = static_cast<BodyUse>(bodyUse_);
    ServedRequest::Body state = ServedRequest::Body::none;
    if (end != BodyEnd::none) {
        if (use == BodyUse::none) {
            state = ServedRequest::Body::discarded;
        } else {
            state = end == BodyEnd::incomplete ? ServedRequest::Body::incomplete : ServedRequest::Body::complete;
        }
        // What follows on the connection cannot be told apart from the rest of the body.
        if (end != BodyEnd::complete) mustClose_ = true;
    }
    request_->setBody(std::move(body_), state);
    body_ = std::string();
    bodyRead_ = 0;
    holdBytes();
    runHandler();
}

void HttpConnection::runHandler() {
    phase_ = Phase::handler;
    if (dynamic_cast<const AnswersAtOnce*>(handler_.get()) != nullptr) {
        try {
            handler_->handleRequest(*request_, *response_);
        } catch (const Poco::Exception& e) {
            poco_error(httpLogger(), "request handler failed: " + sanitizeForLog(e.displayText(), kLoggedTextBytes));
            if (!response_->sent()) sendJson(*response_, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kHandlerFailed);
        } catch (const std::exception& e) {
            poco_error(httpLogger(), std::string("request handler failed: ") + sanitizeForLog(e.what(), kLoggedTextBytes));
            if (!response_->sent()) sendJson(*response_, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kHandlerFailed);
        }
        replyReady(nullptr);
        return;
    }
    auto underWay = context_->underWay();
    auto self = shared_from_this();
    if (auto* later = dynamic_cast<AnswersLater*>(handler_.get())) {
        // A login: its password check waits on the checks' own pool, holding no handler thread; until it is
        // answered it counts as a handler under way for the shutdown.
        if (counted_) context_->limits().loginBodyRead(id_);
        auto done = [self, underWay] {
            asio::post(self->socket_.get_executor(), [self, underWay] { self->replyReady(underWay); });
        };
        try {
            later->handleRequestLater(*request_, *response_, done);
        } catch (const std::exception& e) {
            poco_error(httpLogger(), std::string("request handler failed: ") + sanitizeForLog(e.what(), kLoggedTextBytes));
            if (!response_->sent()) sendJson(*response_, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kHandlerFailed);
            done();
        }
        return;
    }
    const bool queued = context_->submit(priority_, [self, underWay] {
        try {
            self->handler_->handleRequest(*self->request_, *self->response_);
        } catch (const Poco::Exception& e) {
            poco_error(httpLogger(), "request handler failed: " + sanitizeForLog(e.displayText(), kLoggedTextBytes));
            if (!self->response_->sent()) sendJson(*self->response_, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kHandlerFailed);
        } catch (const std::exception& e) {
            poco_error(httpLogger(), std::string("request handler failed: ") + sanitizeForLog(e.what(), kLoggedTextBytes));
            if (!self->response_->sent()) sendJson(*self->response_, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kHandlerFailed);
        }
        asio::post(self->socket_.get_executor(), [self, underWay] { self->replyReady(underWay); });
    });
    if (!queued) close();
}

void HttpConnection::replyReady(std::shared_ptr<ServerContext::UnderWay>) {
    if (closed_) return;
    if (webSocket_ != nullptr && webSocket_->handshakeAccepted()) {
        upgrade();
        return;
    }
    // A WebSocket's handshake that was refused leaves HTTP all the same: what follows is not read as requests.
    if (webSocketHandshake_) mustClose_ = true;
    keepAlive_ = keepAlive_ && response_->getKeepAlive() && !mustClose_ && !context_->stopping();
    response_->setKeepAlive(keepAlive_);
    reply_ = response_->take();
    plainAsset_ = reply_.asset ? sharedPlainBytes(*reply_.asset) : nullptr;
    // What a stranger's reply holds counts among the strangers' bytes: beyond them it is not sent.
    if (!holdBytes()) return;
    if (reply_.head.empty()) {
        // The handler answered nothing (a refused handshake): the client is told by the connection's end.
        if (keepAlive_) {
            finishRequest();
            awaitRequest(false);
        } else {
            close();
        }
        return;
    }
    writeReply();
}

void HttpConnection::writeReply() {
    phase_ = Phase::reply;
    if (!budget_) budget_.emplace(RequestBudget::Clock::now());
    budget_->replyStarts(RequestBudget::Clock::now());
    replySent_ = 0;
    writeMore();
}

void HttpConnection::writeMore() {
    arm(Phase::reply, budget_->replyDeadline());
    const std::string& head = reply_.head;
    std::array<asio::const_buffer, 2> pieces;
    std::size_t count = 0;
    if (replySent_ < head.size()) {
        pieces[count++] = asio::buffer(head.data() + replySent_, head.size() - replySent_);
    }
    const std::size_t bodyDone = replySent_ > head.size() ? replySent_ - head.size() : 0;
    if (reply_.asset && plainAsset_ != nullptr) {
        const std::size_t left = plainAsset_->size() - bodyDone;
        if (left > 0) pieces[count++] = asio::buffer(plainAsset_->data() + bodyDone, std::min(left, kWriteStep));
    } else if (reply_.asset) {
        // An embedded file of another table goes out a piece at a time, its key removed on the way.
        const EmbeddedAsset& asset = *reply_.asset;
        const std::size_t left = static_cast<std::size_t>(asset.size) - bodyDone;
        if (count == 0 && left > 0) {
            const std::size_t n = std::min(left, kPieceBytes);
            char* out = piece();
            const unsigned char* in = asset.data + bodyDone;
            std::size_t k = bodyDone % kEmbeddedAssetKey.size();
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = static_cast<char>(in[i] ^ kEmbeddedAssetKey[k]);
                k = k + 1 == kEmbeddedAssetKey.size() ? 0 : k + 1;
            }
            pieces[count++] = asio::buffer(out, n);
        }
    } else if (bodyDone < reply_.body.size()) {
        pieces[count++] = asio::buffer(reply_.body.data() + bodyDone,
                                       std::min(reply_.body.size() - bodyDone, kWriteStep));
    }
    // An unused piece stays empty.
    socket_.async_write_some(pieces, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (self->closed_) return;
        if (ec) {
            self->close();
            return;
        }
        self->replySent_ += n;
        self->budget_->replySent(n, RequestBudget::Clock::now());
        const std::size_t total = self->reply_.head.size() +
                                  (self->reply_.asset ? static_cast<std::size_t>(self->reply_.asset->size)
                                                      : self->reply_.body.size());
        if (self->replySent_ < total) {
            self->writeMore();
        } else {
            self->replyWritten();
        }
    });
}

void HttpConnection::replyWritten() {
    disarm();
    const bool keep = keepAlive_;
    finishRequest();
    if (keep) {
        awaitRequest(false);
    } else {
        lingerClose();
    }
}

void HttpConnection::finishRequest() {
    handler_.reset();
    webSocket_ = nullptr;
    request_.reset();
    response_.reset();
    parser_.reset();
    reply_ = ServedResponse::Reply();
    plainAsset_ = nullptr;
    piece_.reset();
    replySent_ = 0;
    mustClose_ = false;
    webSocketHandshake_ = false;
    budget_.reset();
    holdBytes();
}

void HttpConnection::upgrade() {
    disarm();
    handedOver_ = true;
    // The library answers the handshake itself from the request's head; a browser always names its host,
    // and a request without one is taken as the machine's own.
    http::request<http::empty_body> handshake{http::request_header<>(parser_->get().base())};
    if (handshake.find(http::field::host) == handshake.end()) handshake.set(http::field::host, "localhost");
    const auto data = buffer_.data();
    std::string early(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());

    WsStream::Options options;
    options.frameBytes = static_cast<std::size_t>(WsHandler::kFrameBytes);
    options.messageBytes = WsHandler::kMessageBytes;
    options.frameTime = WsHandler::kFrameTime;
    auto stream = std::make_shared<WsStream>(std::move(socket_), std::move(early), options);
    std::unique_ptr<WsHandler> handler(static_cast<WsHandler*>(handler_.release()));
    webSocket_ = nullptr;

    // The session's life is a handler's, for the shutdown: it holds its place until it is cleaned up.
    auto underWay = std::make_shared<std::shared_ptr<ServerContext::UnderWay>>(context_->underWay());
    auto context = context_;
    const ConnectionLimits::Id id = id_;
    const HandlerPool::Priority priority = priority_;
    struct Handle : ServerContext::Open {
        std::weak_ptr<WsSession> session;
        void abort() override {
            if (auto alive = session.lock()) alive->abort();
        }
    };
    auto handle = std::make_shared<Handle>();
    WsSession::Host host;
    // A message's task counts as a handler under way until it has returned and let go of what it holds, so
    // that the stop waits for it like for a request's handler (and frees nothing under it).
    host.run = [context, priority](std::function<void()> task) {
        auto counted = context->underWay();
        return context->submit(priority, [counted, task = std::move(task)]() mutable {
            std::function<void()> held = std::move(task);
            held();
            held = nullptr;
        });
    };
    host.ended = [context, id, underWay, handle] {
        context->limits().release(id);
        context->untrack(id);
        underWay->reset();
    };
    auto session = std::make_shared<WsSession>(std::move(handler), stream, std::move(host));
    handle->session = session;
    context_->track(id_, std::weak_ptr<ServerContext::Open>(handle));
    const std::string label = request_->identity().label;
    finishRequest();
    stream->accept(handshake, [session, context, id, underWay, label](boost::system::error_code ec) {
        if (!ec) {
            session->start();
            return;
        }
        const std::string failure = sanitizeForLog(ec.message(), kLoggedTextBytes);
        LogLimiter::instance().write(Poco::Logger::get("vantorel.ws"), Poco::Message::PRIO_ERROR,
                                     "upgrade|" + label + "|" + failure, "WS upgrade failed: " + failure);
        context->limits().release(id);
        context->untrack(id);
        underWay->reset();
    });
}

void HttpConnection::refuse(int status, const std::string& reason, const std::string& body) {
    disarm();
    mustClose_ = true;
    keepAlive_ = false;
    reply_ = ServedResponse::Reply();
    plainAsset_ = nullptr;
    reply_.head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    writeReply();
}

void HttpConnection::refuseMalformed(const std::string& why) {
    // Anybody can send such bytes again and again: one line per window for each address and fault.
    const std::string shown = sanitizeForLog(why, kLoggedTextBytes);
    LogLimiter::instance().write(httpLogger(), Poco::Message::PRIO_WARNING, "malformed|" + key_ + "|" + shown,
                                 "refused a malformed request from " + key_ + ": " + shown);
    refuse(400, "Bad Request", kMalformed);
}

void HttpConnection::refuseConnection(ConnectionLimits::Refusal refusal) {
    // Counted before the answer goes out: the line's count and time are then the refusal's own, also for a
    // client that has seen its 503 already.
    context_->limits().reportRefusal(key_, refusal);
    if (counted_) {
        context_->limits().release(id_);
        counted_ = false;
    }
    refuse(503, "Service Unavailable", kTooManyConnections);
}

void HttpConnection::lingerClose() {
    // A connection that holds no place any more (refused) keeps its descriptor while it lingers: only so
    // many may, the others close at once.
    if (!counted_ && !lingerCounted_) {
        if (!context_->startLingering()) {
            close();
            return;
        }
        lingerCounted_ = true;
    }
    phase_ = Phase::linger;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    arm(Phase::linger, RequestBudget::Clock::now() + kLingerTime);
    lingerRead_ = 0;
    lingerMore();
}

void HttpConnection::lingerMore() {
    socket_.async_read_some(asio::buffer(piece(), kPieceBytes), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (self->closed_) return;
        self->lingerRead_ += n;
        if (ec || self->lingerRead_ > kLingerBytes) {
            self->close();
            return;
        }
        self->lingerMore();
    });
}

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    ++armed_;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    if (lingerCounted_) {
        context_->endLingering();
        lingerCounted_ = false;
    }
    if (handedOver_) return;
    // Its place is free at once, whatever still holds this object (a handler under way); released before
    // the descriptor closes, which the limits may look at until then.
    if (counted_) {
        context_->limits().release(id_);
        counted_ = false;
    }
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void HttpConnection::arm(Phase phase, RequestBudget::Clock::time_point deadline) {
    const std::uint64_t sequence = ++armed_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), sequence, phase](boost::system::error_code ec) {
        if (ec || self->closed_ || self->armed_ != sequence) return;
        self->onDeadline(phase);
    });
}

void HttpConnection::disarm() {
    ++armed_;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

void HttpConnection::onDeadline(Phase phase) {
    switch (phase) {
    case Phase::drain:
        drain();
        return;
    case Phase::body: {
        // The body's reader sees the end of its wait and decides.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        return;
    }
    case Phase::none:
    case Phase::firstHead:
    case Phase::idle:
    case Phase::head:
    case Phase::handler:
    case Phase::reply:
    case Phase::linger:
        close();
        return;
    }
}

char* HttpConnection::piece() {
    if (!piece_) piece_ = std::make_unique<char[]>(kPieceBytes);
    return piece_.get();
}

bool HttpConnection::holdBytes() {
    if (!counted_) return true;
    const std::size_t held = buffer_.capacity() + body_.capacity() + reply_.head.capacity() +
                             reply_.body.capacity() + (piece_ ? kPieceBytes : 0);
    if (context_->limits().holdBytes(id_, held)) return true;
    // A connection that gave way to a newcomer may read its head before the close that follows reaches it:
    // it holds no place and no share, so it is closed without a word, not refused as if its class's bytes
    // were spent.
    if (!context_->limits().holds(id_)) {
        counted_ = false;
        close();
        return false;
    }
    refuseConnection(ConnectionLimits::Refusal::requestBytes);
    return false;
}

} // namespace vantorel
