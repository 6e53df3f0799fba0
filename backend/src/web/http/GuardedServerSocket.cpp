#include "web/http/GuardedServerSocket.h"

#include "web/http/GuardedConnectionImpl.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>

namespace vantorel {

namespace {

class GuardedServerSocketImpl : public Poco::Net::ServerSocketImpl {
public:
    // As the library accepts, but the connection's socket is a guarded one.
    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override {
        if (sockfd() == POCO_INVALID_SOCKET) throw Poco::Net::InvalidSocketException();
        sockaddr_storage buffer{};
        auto* address = reinterpret_cast<sockaddr*>(&buffer);
        poco_socklen_t length = sizeof buffer;
        poco_socket_t fd;
        do {
            // Close-on-exec: an installer started later must not inherit a client's connection.
            fd = ::accept4(sockfd(), address, &length, SOCK_CLOEXEC);
        } while (fd == POCO_INVALID_SOCKET && lastError() == POCO_EINTR);
        if (fd == POCO_INVALID_SOCKET) error();
        clientAddr = Poco::Net::SocketAddress(address, length);
        return new GuardedConnectionImpl(fd);
    }

protected:
    ~GuardedServerSocketImpl() override = default;
};

} // namespace

GuardedServerSocket::GuardedServerSocket() : Poco::Net::ServerSocket(new GuardedServerSocketImpl, true) {}

} // namespace vantorel
