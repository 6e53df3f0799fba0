#pragma once

#include "web/http/ConnectionLimits.h"
#include "web/http/HandlerPool.h"
#include "web/http/RequestBudget.h"
#include "web/http/RequestHead.h"
#include "web/http/ServedRequest.h"
#include "web/http/ServerContext.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {

class WsHandler;

// One TCP connection of the control surface, read and written asynchronously: it holds its descriptor and
// the bytes it was sent, never a thread. Request after request it reads the head (strictly: RequestHead and
// the HTTP library's parser), works out who sent it (RequestIdentity), routes it, reads the body as far as
// its handler reads it, runs the handler on the handler threads in the order of admission (HandlerPool) and
// sends the reply at the pace the client takes it, all within the request's RequestBudget. A WebSocket
// handshake on "/ws" hands the connection over to its WebSocket session.
// Everything but the handler runs on the connection's strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public ServerContext::Open {
public:
    // A kept-alive connection waits this long for its next request.
    static constexpr std::chrono::seconds kKeepAliveTime{8};
    // Requests on one kept-alive connection; then it closes and a browser opens the next.
    static constexpr int kMaxRequestsPerConnection = 100;

    HttpConnection(std::shared_ptr<ServerContext> context, boost::asio::ip::tcp::socket socket,
                   RequestBudget::Clock::time_point acceptedAt);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Counts the connection at the bounds (refused: answered 503 and closed) and reads its first request.
    // On the connection's strand.
    void start();
    void abort() override;
    boost::asio::ip::tcp::socket::executor_type executor() { return socket_.get_executor(); }

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
    enum class Phase { none, firstHead, idle, head, body, handler, reply, drain, linger };
    enum class BodyEnd { none, complete, overLimit, incomplete, unread };

    void awaitRequest(bool first);
    void readHead();
    void scanHead();
    void onHead(std::size_t skipped, std::size_t end);
    void readBody();
    void readBodyPiece();
    void onBodyRead(boost::system::error_code ec);
    void bodyDone(BodyEnd end);
    void runHandler();
    void replyReady(std::shared_ptr<ServerContext::UnderWay> underWay);
    void writeReply();
    void writeMore();
    void replyWritten();
    // Bytes of the replies written that the client has not taken yet (the socket's send queue).
    std::size_t untaken();
    // The next pipelined request waits until the client has taken what was sent.
    void drain();
    void upgrade();

    // The answers the server writes itself, without a handler; the connection closes after them.
    void refuse(int status, const std::string& reason, const std::string& body);
    void refuseMalformed(const std::string& why);
    void refuseConnection(ConnectionLimits::Refusal refusal);
    // Closes after the reply: the sending side first, then what the client still sends is read away for a
    // moment, so that it reads the reply rather than a reset.
    void lingerClose();
    void lingerMore();
    void close();

    void arm(Phase phase, RequestBudget::Clock::time_point deadline);
    void disarm();
    void onDeadline(Phase phase);
    // Tells the bounds what the connection holds in memory; false when that was refused (it closes).
    bool holdBytes();
    void finishRequest();

    std::shared_ptr<ServerContext> context_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const ConnectionLimits::Id id_;
    const RequestBudget::Clock::time_point acceptedAt_;
    Poco::Net::SocketAddress peer_;
    Poco::Net::SocketAddress local_;
    std::string key_;
    bool counted_ = false;
    // Its first bytes were reported to the limits (once: it then gives way after those silent past their grace).
    bool spoke_ = false;
    bool handedOver_ = false;
    bool closed_ = false;
    Phase phase_ = Phase::none;
    std::uint64_t armed_ = 0;
    int requests_ = 0;

    boost::beast::flat_buffer buffer_;
    RequestHead::Found scan_;
    std::optional<Parser> parser_;
    std::optional<RequestBudget> budget_;
    std::unique_ptr<ServedResponse> response_;
    std::unique_ptr<ServedRequest> request_;
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler_;
    WsHandler* webSocket_ = nullptr;
    HandlerPool::Priority priority_ = HandlerPool::Priority::rest;
    int bodyUse_ = 0;
    std::size_t bodyLimit_ = 0;
    std::string body_;
    std::size_t bodyRead_ = 0;
    std::size_t lingerRead_ = 0;
    // A scratch piece for bodies and the bytes read away at the close; an idle connection holds none.
    static constexpr std::size_t kPieceBytes = 8192;
    std::unique_ptr<char[]> piece_;
    char* piece();
    bool keepAlive_ = false;
    bool mustClose_ = false;
    bool webSocketHandshake_ = false;
    ServedResponse::Reply reply_;
    // The reply's embedded file unscrambled, shared by every connection sending it (null: none, or a file
    // sent a piece at a time).
    const std::string* plainAsset_ = nullptr;
    std::size_t replySent_ = 0;
    RequestBudget::Clock::time_point drainUntil_;
    static constexpr std::chrono::milliseconds kFirstDrainWait{5};
    static constexpr std::chrono::milliseconds kLastDrainWait{1000};
    std::chrono::milliseconds drainWait_{kFirstDrainWait};
    // A refused connection that holds a place among the lingering ones (ServerContext).
    bool lingerCounted_ = false;
};

} // namespace vantorel
