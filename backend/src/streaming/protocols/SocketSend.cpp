#include "streaming/protocols/SocketSend.h"

#include "streaming/protocols/NetworkFailure.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketDefs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace vantorel {

int socketSendFlags() {
#ifdef MSG_NOSIGNAL
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
}

void closeAbortively(Poco::Net::StreamSocket& socket) noexcept {
    try {
        socket.setLinger(true, 0);
    } catch (...) {
        // A socket already closed or never opened: nothing is queued on it.
    }
    try {
        socket.close();
    } catch (...) {
        // Dropped all the same.
    }
}

namespace {

// Bytes of the connection its kernel holds and has not sent yet: the server's window is closed on them.
int unsentBytes(Poco::Net::StreamSocket& socket) noexcept {
    const poco_socket_t fd = socket.impl()->sockfd();
    if (fd == POCO_INVALID_SOCKET) return 0;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return 0;
    return unsent;
}

} // namespace

void closeConnection(Poco::Net::StreamSocket& socket) noexcept {
    // A server that reads takes the last piece within moments; one that is behind holds it off, and would
    // get it whenever it reads again.
    for (auto waited = std::chrono::milliseconds(0); unsentBytes(socket) > 0 && waited < kCloseDrainWait;
         waited += kCloseDrainLook) {
        std::this_thread::sleep_for(kCloseDrainLook);
    }
    if (unsentBytes(socket) > 0) {
        closeAbortively(socket);
        return;
    }
    try {
        socket.close();
    } catch (...) {
        // A socket that cannot even be closed is dropped all the same.
    }
}

std::string nothingTakenText(std::chrono::seconds limit) {
    return "the server has taken nothing for " + std::to_string(limit.count()) + " s";
}

std::string tooSlowText(std::int64_t takenKbps, std::int64_t carriedKbps, std::int64_t seconds) {
    return "the server is too slow for the stream: it took " + std::to_string(takenKbps) + " kbps of the " +
           std::to_string(carriedKbps) + " kbps the stream carried over the last " + std::to_string(seconds) + " s";
}

bool sendAll(Poco::Net::StreamSocket& socket, const std::uint8_t* data, std::size_t length,
             const SendFailureTexts& texts, std::string& error, StreamFailure& failure, const std::string& host,
             std::uint16_t port, const StopCheck& stopping, std::chrono::seconds noProgressLimit) {
    using Clock = std::chrono::steady_clock;
    // Read only once a send has blocked: the usual send costs no clock.
    Clock::time_point lastProgress{};
    try {
        std::size_t sent = 0;
        while (sent < length) {
            const int chunk = static_cast<int>(std::min<std::size_t>(length - sent, INT_MAX));
            int n = 0;
            bool slicePassed = false;
            try {
                n = socket.sendBytes(data + sent, chunk, socketSendFlags());
            } catch (const Poco::TimeoutException&) {
                slicePassed = true;
            } catch (const Poco::IOException& e) {
                // The send time-out is a slice: it passed with nothing taken, the connection still stands.
                if (e.code() != EAGAIN && e.code() != EWOULDBLOCK) throw;
                slicePassed = true;
            }
            if (slicePassed) {
                if (stopping && stopping()) {
                    error = std::string(texts.errorPrefix) + StopRequested().what();
                    failure = {};
                    return false;
                }
                const Clock::time_point now = Clock::now();
                if (lastProgress == Clock::time_point{}) lastProgress = now - socket_waits::kStopCheckSlice;
                if (now - lastProgress >= noProgressLimit) {
                    error = texts.errorPrefix + nothingTakenText(noProgressLimit);
                    failure = {"server_took_nothing", serverArgs(host, port).set("seconds", noProgressLimit.count())};
                    return false;
                }
                continue;
            }
            if (n < 1) {
                error = texts.closedByPeer;
                failure = {"closed_by_server", serverArgs(host, port)};
                return false;
            }
            sent += static_cast<std::size_t>(n);
            if (lastProgress != Clock::time_point{}) lastProgress = Clock::now();
        }
    } catch (const Poco::Exception& e) {
        error = texts.errorPrefix + e.displayText();
        failure = networkFailure(NetworkStep::Send, &e, e.displayText(), host, port, 0);
        return false;
    }
    return true;
}

} // namespace vantorel
