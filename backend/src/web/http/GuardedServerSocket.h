#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>

#include <memory>

namespace vantorel {

class ConnectionGate;

// A listening TCP socket like Poco's own, whose accepted connections are GuardedConnectionImpl: the HTTP
// server that serves them enforces the limits of RequestIntake on every connection, and, with the
// admission filter installed, serves only the connections the gate admits. Bind and listen as on any
// server socket.
class GuardedServerSocket : public Poco::Net::ServerSocket {
public:
    // `gate` may be null: every connection is served then.
    explicit GuardedServerSocket(std::shared_ptr<ConnectionGate> gate = nullptr);

    // For the HTTP server's connection filter: asks each accepted connection's gate before the connection
    // is queued for a worker; a refused one is answered 503 and closed.
    static Poco::Net::TCPServerConnectionFilter::Ptr admissionFilter();
};

} // namespace vantorel
