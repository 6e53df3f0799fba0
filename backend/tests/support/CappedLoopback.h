#pragma once

// Header-only: a network namespace of its own with nothing but a loopback, whose TCP buffers are capped
// at a few kilobytes. On the machine's own loopback a peer that stops reading lets the kernel queue 3 to
// 4 MB before the sender blocks, minutes of a stream; behind this loopback the sender blocks within
// seconds, while the peer still does nothing but stop reading. Making the namespace needs the right to
// (root, as the tests run); without it the test fails with the reason, it never skips.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantorel::test {

namespace capped_loopback_detail {

inline std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

inline void bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(systemError("socket"));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    ((request.ifr_flags |= IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const std::string failure = up ? std::string() : systemError("bringing the namespace's loopback up");
    ::close(fd);
    if (!up) throw std::runtime_error(failure);
}

// The file names the calling thread's namespace: /proc/sys/net follows the thread that opens it.
inline void writeSetting(const std::string& path, const std::string& value) {
    {
        std::ofstream out(path);
        out << value << '\n';
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
    }
    std::ifstream in(path);
    std::string min, initial, max;
    in >> min >> initial >> max;
    const std::string read = min + " " + initial + " " + max;
    if (read != value) throw std::runtime_error(path + " reads back '" + read + "', not '" + value + "'");
}

} // namespace capped_loopback_detail

// Each TCP socket behind the capped loopback queues at most this much to send and to receive.
constexpr int kCappedSendBufferBytes = 16384;
constexpr int kCappedReceiveBufferBytes = 8192;

// Runs `body` on a thread in a fresh capped namespace and waits for it. The threads and sockets that
// body creates stay in that namespace for their whole life (a thread starts in its creator's), so a
// server and a client made there talk over the capped loopback, whoever uses them later. Throws
// std::runtime_error with the reason when the namespace cannot be made; rethrows what body throws.
inline void runInCappedLoopback(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread inside([&] {
        try {
            // Per thread: the rest of the process keeps the machine's network.
            if (::unshare(CLONE_NEWNET) != 0)
                throw std::runtime_error(capped_loopback_detail::systemError("unshare(CLONE_NEWNET)"));
            capped_loopback_detail::bringLoopbackUp();
            capped_loopback_detail::writeSetting("/proc/sys/net/ipv4/tcp_wmem",
                                                 "4096 " + std::to_string(kCappedSendBufferBytes) + " " +
                                                     std::to_string(kCappedSendBufferBytes));
            capped_loopback_detail::writeSetting("/proc/sys/net/ipv4/tcp_rmem",
                                                 "4096 " + std::to_string(kCappedReceiveBufferBytes) + " " +
                                                     std::to_string(kCappedReceiveBufferBytes));
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace vantorel::test
