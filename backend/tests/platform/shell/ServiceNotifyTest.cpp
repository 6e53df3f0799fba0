// What the service tells the service manager reaches the socket the manager names (NOTIFY_SOCKET) as the
// manager reads it: "READY=1" with its status, a status of its own while it waits (one line, whatever it
// quotes), "STOPPING=1".
#include "platform/shell/ServiceNotify.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
namespace service_notify_test {
using namespace vantorel;

namespace {

// A datagram socket in the place of the service manager's, named by NOTIFY_SOCKET while it lives.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const timeval wait{5, 0}; // only keeps a broken test from hanging
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~ManagerSocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string next() {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

TEST(ServiceNotify, TheManagerHearsReadyTheStatusWhileWaitingAndTheStop) {
    vantorel::test::TemporaryFolder folder;
    ManagerSocket manager(folder.file("notify"));
    platform::notifyServiceManagerStatus("waiting for vantorel.cfg /srv/x\nREADY=1: it cannot be read");
    EXPECT_EQ(manager.next(), "STATUS=waiting for vantorel.cfg /srv/x READY=1: it cannot be read");
    platform::notifyServiceManagerReady("ready: http://0.0.0.0:9153/");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=ready: http://0.0.0.0:9153/");
    platform::notifyServiceManagerStopping();
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

} // namespace service_notify_test
} // namespace
