/*
 * Makes a listening socket whose accept returns GuardedConnectionImpl sockets in place of the
 * library's plain ones, each given the shared gate and the peer's host address. The admission
 * filter then runs on each accepted socket before the HTTP server queues it for a worker, asking
 * that guarded connection to admit itself.
 */
#include "web/http/GuardedServerSocket.h"

#include "web/http/ConnectionGate.h"
#include "web/http/GuardedConnectionImpl.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Net/StreamSocket.h>

namespace vantorel {

namespace {

class GuardedServerSocketImpl : public Poco::Net::ServerSocketImpl {
public:
    explicit GuardedServerSocketImpl(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}

    // As the library accepts, but the connection's socket is a guarded one.
    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override {
        // Accepting on a socket that was never opened or is already closed throws at once, before
        // any call is made.
        if (sockfd() == POCO_INVALID_SOCKET) throw Poco::Net::InvalidSocketException();
        sockaddr_storage buffer{};
        auto* address = reinterpret_cast<sockaddr*>(&buffer);
        poco_socklen_t length = sizeof buffer;
        poco_socket_t fd;
        // An accept interrupted by a signal is retried; any other failure goes to error(), which
        // throws.
        do {
            // Close-on-exec: an installer started later must not inherit a client's connection.
            fd = ::accept4(sockfd(), address, &length, SOCK_CLOEXEC);
        } while (fd == POCO_INVALID_SOCKET && lastError() == POCO_EINTR);
        if (fd == POCO_INVALID_SOCKET) error();
        clientAddr = Poco::Net::SocketAddress(address, length);
        // The gate counts the connection under its peer's host, without the port.
        return new GuardedConnectionImpl(fd, gate_, clientAddr.host());
    }

protected:
    ~GuardedServerSocketImpl() override = default;

private:
    std::shared_ptr<ConnectionGate> gate_;
};

class AdmissionFilter : public Poco::Net::TCPServerConnectionFilter {
public:
    bool accept(const Poco::Net::StreamSocket& socket) override {
        auto* connection = dynamic_cast<GuardedConnectionImpl*>(socket.impl());
        // A socket that is not a guarded connection is let through unasked; a guarded one that is
        // refused answers 503 itself.
        return connection == nullptr || connection->admit();
    }
};

} // namespace

GuardedServerSocket::GuardedServerSocket(std::shared_ptr<ConnectionGate> gate)
    : Poco::Net::ServerSocket(new GuardedServerSocketImpl(std::move(gate)), true) {}

Poco::Net::TCPServerConnectionFilter::Ptr GuardedServerSocket::admissionFilter() { return new AdmissionFilter; }

} // namespace vantorel
