#pragma once

#include "web/RequestIdentity.h"
#include "web/WebAssets.h"
#include "web/http/ConnectionLimits.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace vantorel {

class ServedResponse;

// A request as the server hands it to its route handler: the head the server read, the identity worked out
// from it and the body, which the server read before the handler runs (as far as the handler reads it:
// BodyUse), so that no handler ever waits on a connection. The route handlers keep the library's request
// interface (Poco's), which this implements over what was read.
class ServedRequest : public Poco::Net::HTTPServerRequest, public IdentifiedRequest {
public:
    // How the body that the handler may read ended.
    enum class Body {
        // The request has no body.
        none,
        // Read whole (up to one byte more than the handler reads, which tells it the body is longer).
        complete,
        // Its sender ended it early, inside its chunks or before the length it announced, or it did not
        // arrive in time: what came is not the body.
        incomplete,
        // Read away and dropped: the handler does not read bodies.
        discarded,
    };

    ServedRequest(const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server,
                  ServedResponse& response);

    void setIdentity(RequestIdentity identity) { identity_ = std::move(identity); }
    void setBody(std::string body, Body state);
    Body body() const { return body_; }

    // What a WebSocket handshake on this request asks of the connection's bounds; refused without one (a
    // request no server read).
    using WebSocketGate = std::function<ConnectionLimits::WebSocketRefusal(const std::string& session)>;
    void setWebSocketGate(WebSocketGate gate, const ConnectionLimits::Bounds& bounds) {
        webSocketGate_ = std::move(gate);
        bounds_ = bounds;
    }
    ConnectionLimits::WebSocketRefusal openWebSocket(const std::string& session) const;
    // The bounds of the server that read the request.
    const ConnectionLimits::Bounds& bounds() const { return bounds_; }

    const RequestIdentity& identity() const override { return identity_; }

    std::istream& stream() override { return stream_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override;
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override { return false; }

private:
    Poco::Net::SocketAddress client_;
    Poco::Net::SocketAddress server_;
    ServedResponse& response_;
    RequestIdentity identity_;
    std::istringstream stream_;
    Body body_ = Body::none;
    WebSocketGate webSocketGate_;
    ConnectionLimits::Bounds bounds_;
};

// A reply as a route handler writes it, kept in memory until the handler has returned; the server then
// sends it without a thread, at the pace the client takes it (RequestBudget).
class ServedResponse : public Poco::Net::HTTPServerResponse {
public:
    ServedResponse() = default;

    // A HEAD request is answered with the head alone, its length as the handler set it.
    void setHeadOnly(bool headOnly) { headOnly_ = headOnly; }

    void sendContinue() override {}
    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
    void requireAuthentication(const std::string& realm) override;
    bool sent() const override { return sent_; }

    // Sends an embedded file's stored bytes as the body: the connection reads them from the program's
    // table as it writes them, so that no reply holds a copy of a file everybody may ask for.
    void sendAsset(const EmbeddedAsset& asset);

    // The reply as it goes out, taken once: its head, and its body held by the reply alone (moved out of
    // the handler's stream, never copied) or an embedded file's. `head` is empty when the handler sent
    // nothing.
    struct Reply {
        std::string head;
        std::string body;
        std::optional<EmbeddedAsset> asset;
    };
    Reply take();

private:
    bool headOnly_ = false;
    bool sent_ = false;
    std::ostringstream body_;
    std::optional<EmbeddedAsset> asset_;
};

} // namespace vantorel
