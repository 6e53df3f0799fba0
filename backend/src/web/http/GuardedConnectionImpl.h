#pragma once

#include "web/http/ConnectionGate.h"
#include "web/http/RequestBudget.h"
#include "web/http/RequestIntake.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <memory>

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
// A send that makes no progress for `kSendTime` fails, so a client that never reads its replies cannot
// keep a worker in its send. The connection holds its place at the ConnectionGate from admission until
// it is destroyed.
class GuardedConnectionImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr int kSendTimeSeconds = 10;
    // While most workers are taken (or, for a stranger, the strangers' share), a kept-alive connection
    // waits this long for its next request.
    static constexpr int kBusyIdleSeconds = 1;

    // `gate` may be null (nothing is counted then).
    GuardedConnectionImpl(poco_socket_t fd, std::shared_ptr<ConnectionGate> gate, const Poco::Net::IPAddress& peer);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // A wait for readable bytes while a request is read ends at its budget's deadline at the latest; an
    // idle wait for the next request is short while the workers are busy.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    // Any send time-out asked for is kept at or below kSendTimeSeconds.
    void setSendTimeout(const Poco::Timespan& timeout) override;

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

    // The connection a request came on when a GuardedServerSocket accepted it; null otherwise.
    static GuardedConnectionImpl* of(const Poco::Net::HTTPServerRequest& request);

protected:
    ~GuardedConnectionImpl() override;

private:
    void shutDown() noexcept;
    [[noreturn]] void cut(const std::string& why, bool timedOut);
    void answerRefusal(ConnectionGate::Admission admission) noexcept;

    RequestBudget budget_;
    RequestIntake intake_;
    bool cut_ = false;
    std::shared_ptr<ConnectionGate> gate_;
    Poco::Net::IPAddress peer_;
    ConnectionGate::Admission admission_ = ConnectionGate::Admission::strangersFull;
    bool admitted_ = false;
};

} // namespace vantorel
