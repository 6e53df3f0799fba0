/*
 * Implements the request and response that route handlers see, both held in memory: the request
 * reads a body that was read beforehand from a string stream, and the response collects what the
 * handler writes. send() only marks the reply as sent and returns the in-memory stream; nothing
 * reaches a socket here. After the handler returns, take() turns the response into a head and a
 * body.
 */
#include "web/http/ServedRequest.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>

namespace vantorel {

namespace {

const Poco::Net::HTTPServerParams& sharedParams() {
    // Never destroyed: a handler still running while the process ends may ask for it.
    static Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    return *params;
}

} // namespace

ServedRequest::ServedRequest(const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server,
                             ServedResponse& response)
    : client_(client), server_(server), response_(response) {}

void ServedRequest::setBody(std::string body, Body state) {
    stream_.str(std::move(body));
    // Clearing the stream's flags drops any end-of-file or failure state left by an earlier body,
    // so the new body can be read.
    stream_.clear();
    body_ = state;
}

ConnectionLimits::WebSocketRefusal ServedRequest::openWebSocket(const std::string& session) const {
    // A request without a gate is refused as addressFull.
    if (!webSocketGate_) return ConnectionLimits::WebSocketRefusal::addressFull;
    return webSocketGate_(session);
}

const Poco::Net::HTTPServerParams& ServedRequest::serverParams() const { return sharedParams(); }

Poco::Net::HTTPServerResponse& ServedRequest::response() const { return response_; }

std::ostream& ServedResponse::send() {
    sent_ = true;
    return body_;
}

void ServedResponse::sendFile(const std::string&, const std::string&) {
    throw Poco::NotImplementedException("no handler sends files from the disk");
}

void ServedResponse::sendBuffer(const void* buffer, std::size_t length) {
    // The length is set before writing, so take() keeps it instead of computing one.
    setContentLength64(static_cast<Poco::Int64>(length));
    send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void ServedResponse::redirect(const std::string& uri, HTTPStatus status) {
    setContentLength(0);
    setChunkedTransferEncoding(false);
    setStatusAndReason(status);
    set("Location", uri);
    send();
}

void ServedResponse::requireAuthentication(const std::string& realm) {
    setContentLength(0);
    setStatusAndReason(HTTP_UNAUTHORIZED);
    set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    send();
}

void ServedResponse::sendAsset(const EmbeddedAsset& asset) {
    setContentLength64(static_cast<Poco::Int64>(asset.size));
    asset_ = asset;
    send();
}

ServedResponse::Reply ServedResponse::take() {
    Reply reply;
    if (!sent_) return reply;
    // An asset reply moves no body out; its bytes come from the asset itself.
    if (!asset_) reply.body = std::move(body_).str();
    body_ = std::ostringstream();
    // With no length and no chunking, the length is the body's size: a handler that wrote 5 bytes
    // gets Content-Length 5.
    if (!hasContentLength() && !getChunkedTransferEncoding()) {
        setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    }
    std::ostringstream out;
    write(out);
    reply.head = std::move(out).str();
    // For HEAD the body is dropped after the head was written, so the head still carries the
    // length the body would have had.
    if (headOnly_) {
        reply.body.clear();
        reply.body.shrink_to_fit();
    } else if (asset_) {
        reply.asset = asset_;
    }
    return reply;
}

} // namespace vantorel
