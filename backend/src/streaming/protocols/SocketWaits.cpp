/*
 * Network waits are cut into slices of kStopCheckSlice, so a stop is checked between slices while
 * a deadline on the steady clock bounds the whole step. waitFor is the common polling loop for
 * connect and read readiness. sendWithin instead sets a socket send time-out on each pass, which
 * sliceBefore keeps between one millisecond and a slice. A stop surfaces as StopRequested. A
 * passed deadline surfaces as Poco::TimeoutException, except in waitReadable, which returns false.
 */
#include "streaming/protocols/SocketWaits.h"

#include "streaming/protocols/SocketSend.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cerrno>

namespace vantorel::socket_waits {

namespace {

// The network library's own exception for a socket error code, as its connect would throw it.
struct SocketErrors : Poco::Net::SocketImpl {
    // Deriving from SocketImpl reaches its protected error(), which turns the code into the
    // library's matching exception; the throw after it only satisfies [[noreturn]].
    [[noreturn]] static void raise(int code) {
        error(code);
        throw Poco::Net::NetException("socket error", code); // error() always throws
    }
};

// Less time left than this counts as none: waitFor and sendWithin give up, and sliceBefore never
// hands the socket a shorter, possibly zero, time-out.
constexpr std::chrono::microseconds kShortestWait{1000};

std::chrono::microseconds timeLeft(Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
}

// Waits for `mode` on the socket before `end`, a slice at a time: true when it is ready.
bool waitFor(Poco::Net::StreamSocket& socket, int mode, Clock::time_point end, const StopCheck& stopping) {
    for (;;) {
        throwIfStopping(stopping);
        const std::chrono::microseconds left = timeLeft(end);
        if (left < kShortestWait) return false;
        // The slice is the time left when that is shorter: with 250 ms left the polls last 100,
        // 100 and 50 ms, then the wait returns false.
        const auto slice = std::min<std::chrono::microseconds>(left, kStopCheckSlice);
        if (socket.poll(Poco::Timespan(slice.count()), mode)) return true;
    }
}

} // namespace

void throwIfStopping(const StopCheck& stopping) {
    if (stopping && stopping()) throw StopRequested();
}

Poco::Timespan slice() {
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(kStopCheckSlice).count());
}

Poco::Timespan sliceBefore(Clock::time_point end) {
    const std::chrono::microseconds left = timeLeft(end);
    // For example, 40 ms left gives 40 ms, 3 s left gives 100 ms, and a passed end gives 1 ms.
    return Poco::Timespan(std::clamp<std::chrono::microseconds>(left, kShortestWait, kStopCheckSlice).count());
}

void connectWithin(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Clock::time_point end,
                   const StopCheck& stopping) {
    throwIfStopping(stopping);
    // connectNB leaves the socket non-blocking and returns while the connect is still in progress;
    // readiness of any kind below means the connect finished, well or not.
    socket.connectNB(address);
    try {
        if (!waitFor(socket, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_WRITE |
                                 Poco::Net::Socket::SELECT_ERROR,
                     end, stopping))
            throw Poco::TimeoutException("connect timed out", address.toString());
        // The pending socket error tells a refused or failed connect from one that was made.
        const int code = socket.impl()->socketError();
        if (code != 0) SocketErrors::raise(code);
        socket.setBlocking(true);
    } catch (...) {
        // A connect given up must not complete later on a socket someone reuses.
        try {
            socket.close();
        } catch (...) {
        }
        // Rethrown unchanged, StopRequested and the time-out included.
        throw;
    }
}

bool waitReadable(Poco::Net::StreamSocket& socket, Clock::time_point end, const StopCheck& stopping) {
    return waitFor(socket, Poco::Net::Socket::SELECT_READ, end, stopping);
}

void sendWithin(Poco::Net::StreamSocket& socket, const std::string& text, Clock::time_point end,
                const StopCheck& stopping) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        throwIfStopping(stopping);
        if (timeLeft(end) < kShortestWait) throw Poco::TimeoutException("sending the request");
        // Set on each pass so that a blocked send returns by the end at the latest, and within a
        // slice to look at the stop.
        socket.setSendTimeout(sliceBefore(end));
        int n = 0;
        try {
            n = socket.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent), socketSendFlags());
        } catch (const Poco::TimeoutException&) {
            continue;
        } catch (const Poco::IOException& e) {
            // A blocked send whose time-out passed: the slice ended, not the connection.
            if (e.code() == EAGAIN || e.code() == EWOULDBLOCK) continue;
            throw;
        }
        if (n < 1) throw Poco::Net::ConnectionResetException("the peer closed while the request was sent");
        sent += static_cast<std::size_t>(n);
    }
}

void receiveWithin(Poco::Net::StreamSocket& socket, std::string& received, std::size_t limit, Clock::time_point end,
                   const StopCheck& stopping, const std::function<bool(const std::string&)>& complete) {
    char buffer[1024];
    while (received.size() < limit && !(complete && complete(received))) {
        if (!waitReadable(socket, end, stopping)) throw Poco::TimeoutException();
        // Never asks for more than fits below limit, so received ends at most at limit bytes.
        const int wanted = static_cast<int>(std::min<std::size_t>(sizeof buffer, limit - received.size()));
        const int n = socket.receiveBytes(buffer, wanted);
        // Zero bytes means the peer closed; what arrived stays in received.
        if (n < 1) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace vantorel::socket_waits
