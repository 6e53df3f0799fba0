#include "platform/net/TcpSendQueue.h"

#include <linux/sockios.h>
// The kernel's own declaration: the C library's lacks the acknowledged byte count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace vantorel::platform {

bool readTcpSendQueue(int fd, TcpSendQueue& queue) noexcept {
    if (fd < 0) return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // Kernels before the field existed leave it out of what they copy: such a kernel cannot tell.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
    // For TCP this is everything not yet acknowledged: the bytes in flight and those not sent yet.
    int waiting = 0;
    if (::ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) return false;
    queue.acknowledged = info.tcpi_bytes_acked;
    queue.waiting = static_cast<std::uint64_t>(waiting);
    queue.windowKnown = size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
    queue.window = queue.windowKnown ? info.tcpi_snd_wnd : 0;
    return true;
}

} // namespace vantorel::platform
