#pragma once

#include "web/http/ConnectionGate.h"
#include "web/http/RequestBudget.h"
#include "web/http/RequestIntake.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Poco::Net {
class HTTPServerRequest;
}

namespace vantorel {

// The socket of one connection the HTTP server accepted (see GuardedServerSocket): every read of it is
// kept within the request's RequestBudget (a wait for bytes ends at the budget's deadline, and the bytes
// read for one request are counted), whatever the bytes are and whoever reads them, the HTTP library or a
// handler; and every byte it delivers passes its RequestIntake. A connection that breaks a limit is shut
// down in both directions and the read that found it throws, so that the HTTP library drops the
// connection; later reads see its end.
// A send that makes no progress for `kSendTime` fails, and a reply that is not taken within its
// RequestBudget's reply time, or more slowly than its floor, closes the connection, so a client that reads
// its replies slowly or never cannot keep a worker in its send. The connection holds its place at the
// ConnectionGate from admission until it is destroyed, or until, holding nothing of value (waiting for a
// request, or still receiving its head), the gate tells it to give its worker back: it then closes.
// On a WebSocket, each frame must arrive whole within the time its session asks (watchNextFrame), counted
// from its first byte, so a tab that trickles a frame is cut like one that falls silent.
class GuardedConnectionImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr int kSendTimeSeconds = 10;
    // While most workers are taken (or, for a stranger, the strangers' share), a kept-alive connection
    // waits this long for its next request.
    static constexpr int kBusyIdleSeconds = 1;
    // How often a connection that holds nothing of value asks the gate whether it must give way.
    static constexpr int kGiveWayCheckMilliseconds = 200;

    // `gate` may be null (nothing is counted then).
    GuardedConnectionImpl(poco_socket_t fd, std::shared_ptr<ConnectionGate> gate, const Poco::Net::IPAddress& peer);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // A wait for readable bytes while a request is read ends at its budget's deadline at the latest; an
    // idle wait for the next request is short while the workers are busy.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    // Any send time-out asked for is kept at or below kSendTimeSeconds.
    void setSendTimeout(const Poco::Timespan& timeout) override;
    // A reply's bytes are taken within its budget's reply time and floor, or the connection closes.
    using Poco::Net::StreamSocketImpl::sendBytes;
    int sendBytes(const void* buffer, int length, int flags = 0) override;

    // Asks the gate whether this connection may be served; when not, the connection is answered 503
    // and must be dropped.
    bool admit();

    // The HTTP library read the head of `request`, which came on this connection (RequestBudget::headRead,
    // RequestIntake::headRead). False when that broke a limit: the connection is shut down and the request
    // must not be served.
    bool headRead(const Poco::Net::HTTPServerRequest& request, bool webSocketHandshake);
    // The same, with what the library holds unread after the head given.
    bool headRead(bool chunked, bool webSocketHandshake, std::size_t bytesBeyondHead);
    // The request's handler returned, its reply sent; true when the connection must close
    // (RequestIntake::handlerReturned).
    bool handlerReturned();
    // The chunked body of the request being served has not arrived in full (RequestIntake).
    bool chunkedBodyUnfinished() const { return intake_.chunkedBodyUnfinished(); }
    // A request on this connection carried the cookie of a live session.
    void noteSession(const std::string& token);
    // A request on this connection, from a loopback peer, was forwarded by a proxy for the client counted
    // under `client` (ClientAddress::keyOf): from now on the connection is that client's, and never the
    // machine itself's. False when the gate has no place for that client: the connection no longer
    // counts, and must be answered 503 and closed without serving the request.
    bool forwardedFor(const std::string& client);
    // The connection is about to carry a WebSocket: the gate counts it as one until the connection is
    // destroyed. False, and nothing counted, when the gate has no worker to spare for it, or its address
    // holds as many WebSockets as one may (webSocketRefusal says which).
    bool openWebSocket();
    ConnectionGate::WebSocketRefusal webSocketRefusal() const { return webSocketRefusal_; }
    // Under whose address the connection counts: its peer's, or the client a proxy forwarded for.
    const std::string& clientKey() const { return key_; }
    // The WebSocket's next frame, from its first byte, must arrive whole within `time`; asked again before
    // each frame. A frame that does not ends the connection, and frameOverdue() tells why.
    void watchNextFrame(std::chrono::milliseconds time);
    bool frameOverdue() const { return frameOverdue_; }

    // The connection a request came on when a GuardedServerSocket accepted it; null otherwise.
    static GuardedConnectionImpl* of(const Poco::Net::HTTPServerRequest& request);

    // Before the socket closes, the gate forgets it: a gate that wakes it must never reach a descriptor
    // that is closed, or already another connection's.
    void close() override;

protected:
    ~GuardedConnectionImpl() override;

private:
    void shutDown() noexcept;
    [[noreturn]] void cut(const std::string& why, bool timedOut);
    void answerRefusal(ConnectionGate::Admission admission) noexcept;
    // Tells the gate whether a request is under way, when that changed.
    void syncQuiet();
    // Tells the gate whether the connection waits for a request's head (holding nothing of value).
    void tellAwaitingHead(bool awaiting);
    // How the gate wakes this connection when it asks it to make room: its reading side is shut down, so
    // that a wait for bytes ends at once.
    ConnectionGate::Wake wake();
    enum class Wait { ready, timeUp, giveWay };
    // Waits up to `wait` for bytes to read; while the connection holds nothing of value, asks the gate
    // now and then whether it must give its worker back (giveWay: it has been released from the gate).
    Wait waitReadable(const Poco::Timespan& wait);

    RequestBudget budget_;
    RequestIntake intake_;
    bool cut_ = false;
    std::shared_ptr<ConnectionGate> gate_;
    Poco::Net::IPAddress peer_;
    std::string key_;
    const ConnectionGate::ConnectionId id_;
    ConnectionGate::Admission admission_ = ConnectionGate::Admission::strangersFull;
    ConnectionGate::WebSocketRefusal webSocketRefusal_ = ConnectionGate::WebSocketRefusal::none;
    bool admitted_ = false;
    bool webSocket_ = false;
    bool quiet_ = false;
    std::optional<std::chrono::milliseconds> frameTime_;
    std::optional<RequestBudget::Clock::time_point> frameDeadline_;
    bool frameOverdue_ = false;
};

} // namespace vantorel
