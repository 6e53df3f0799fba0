#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace vantorel::test {

// A loopback port nobody listens on right now, so that services started side by side never collide.
inline unsigned short freePort() {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    return socket.address().port();
}

} // namespace vantorel::test
