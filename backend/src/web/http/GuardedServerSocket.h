#pragma once

#include <Poco/Net/ServerSocket.h>

namespace vantorel {

// A listening TCP socket like Poco's own, whose accepted connections are GuardedConnectionImpl: the HTTP
// server that serves them enforces the limits of RequestIntake on every connection. Bind and listen as
// on any server socket.
class GuardedServerSocket : public Poco::Net::ServerSocket {
public:
    GuardedServerSocket();
};

} // namespace vantorel
