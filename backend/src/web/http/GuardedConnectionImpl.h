#pragma once

#include "web/http/RequestIntake.h"

#include <Poco/Net/StreamSocketImpl.h>

namespace Poco::Net {
class HTTPServerRequest;
}

namespace vantorel {

// The socket of one connection the HTTP server accepted (see GuardedServerSocket): every byte it
// delivers passes its RequestIntake, and a wait for a request head ends at the head's deadline. A
// connection that breaks a limit is shut down in both directions and the read that found it throws, so
// that the HTTP library drops the connection; later reads see its end.
class GuardedConnectionImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit GuardedConnectionImpl(poco_socket_t fd);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // A wait for readable bytes while a request head is awaited ends at the head's deadline at the latest.
    bool poll(const Poco::Timespan& timeout, int mode) override;

    // The head of a request was read (RequestIntake::headRead). False when that broke a limit: the
    // connection is shut down and the request must not be served.
    bool headRead(bool chunked, bool upgrade);
    // The request's handler returned; true when the connection must close (RequestIntake::handlerReturned).
    bool handlerReturned();

    // The connection a request came on when a GuardedServerSocket accepted it; null otherwise.
    static GuardedConnectionImpl* of(const Poco::Net::HTTPServerRequest& request);

protected:
    ~GuardedConnectionImpl() override;

private:
    void shutDown() noexcept;
    [[noreturn]] void cut(RequestIntake::Verdict verdict);

    RequestIntake intake_;
    bool cut_ = false;
};

} // namespace vantorel
