#include "web/http/GuardedConnectionImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/SocketDefs.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vantorel {

namespace {

Poco::Timespan timespanOf(RequestBudget::Clock::duration duration) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(micros, 0));
}

const Poco::Timespan kSendTime(GuardedConnectionImpl::kSendTimeSeconds, 0);

// The HTTP library reads a request head through its session's buffer, which each read from the socket
// fills anew, and leaves what it read beyond the head there for the body's reader. It does not say how
// much that is to anyone but its own family.
struct SessionBuffer : Poco::Net::HTTPSession {
    static std::size_t heldBy(Poco::Net::HTTPSession& session) {
        const int held = (session.*&SessionBuffer::buffered)();
        return held > 0 ? static_cast<std::size_t>(held) : 0;
    }
};

} // namespace

GuardedConnectionImpl::GuardedConnectionImpl(poco_socket_t fd, std::shared_ptr<ConnectionGate> gate,
                                             const Poco::Net::IPAddress& peer)
    : Poco::Net::StreamSocketImpl(fd), budget_(RequestBudget::Clock::now()), gate_(std::move(gate)), peer_(peer),
      key_(ConnectionGate::keyOf(peer)), id_(ConnectionGate::newConnectionId()) {
    setSendTimeout(kSendTime);
}

GuardedConnectionImpl::~GuardedConnectionImpl() {
    if (admitted_ && gate_) gate_->release(key_, admission_, webSocket_, quiet_, id_);
}

void GuardedConnectionImpl::tellAwaitingHead(bool awaiting) {
    if (admitted_ && gate_ && !webSocket_) gate_->awaitingHead(id_, key_, admission_, awaiting, wake());
}

ConnectionGate::Wake GuardedConnectionImpl::wake() {
    // Called with the gate's lock held, which close() takes before the descriptor goes.
    return [this] {
        try {
            shutdownReceive();
        } catch (...) {
            // Already shut down: its wait has ended anyway.
        }
    };
}

void GuardedConnectionImpl::close() {
    if (gate_) gate_->forgetWaiting(id_);
    StreamSocketImpl::close();
}

void GuardedConnectionImpl::syncQuiet() {
    const bool quiet = !webSocket_ && budget_.quiet();
    if (quiet == quiet_ || !admitted_ || !gate_) return;
    quiet_ = quiet;
    gate_->setQuiet(admission_, quiet);
}

GuardedConnectionImpl::Wait GuardedConnectionImpl::waitReadable(const Poco::Timespan& wait) {
    const bool mayGiveWay = admitted_ && gate_ && !webSocket_ && budget_.awaitingHead() &&
                            admission_ != ConnectionGate::Admission::machineItself;
    if (!mayGiveWay) return SocketImpl::poll(wait, SELECT_READ | SELECT_ERROR) ? Wait::ready : Wait::timeUp;
    const auto end = RequestBudget::Clock::now() + std::chrono::microseconds(wait.totalMicroseconds());
    const Poco::Timespan step(0, kGiveWayCheckMilliseconds * 1000);
    auto mustGo = [this] {
        syncQuiet();
        if (!gate_->giveWay(key_, admission_, quiet_, id_)) return false;
        admitted_ = false;
        quiet_ = false;
        return true;
    };
    while (true) {
        if (mustGo()) return Wait::giveWay;
        const Poco::Timespan left = timespanOf(end - RequestBudget::Clock::now());
        if (SocketImpl::poll(std::min(left, step), SELECT_READ | SELECT_ERROR)) {
            // Asked once more: a connection that made room for a newcomer meanwhile is gone, whatever came.
            return mustGo() ? Wait::giveWay : Wait::ready;
        }
        if (RequestBudget::Clock::now() >= end) return Wait::timeUp;
    }
}

int GuardedConnectionImpl::receiveBytes(void* buffer, int length, int flags) {
    // What was read before the cut is all there is; the library then sees the connection's end.
    if (cut_) return 0;
    budget_.reading(RequestBudget::Clock::now());
    if (const auto deadline = budget_.deadline()) {
        const auto now = RequestBudget::Clock::now();
        Poco::Timespan wait = timespanOf(*deadline - now);
        const Poco::Timespan ownTimeout = getReceiveTimeout();
        const bool ownTimeoutFirst = ownTimeout.totalMicroseconds() > 0 && ownTimeout < wait;
        if (ownTimeoutFirst) wait = ownTimeout;
        // Past the deadline only bytes already there are taken: a request that waited in the queue for a
        // worker is still served when it arrived in time. A client that keeps bytes coming as fast as they
        // are taken meets the budget's bound on bytes instead.
        switch (waitReadable(wait)) {
        case Wait::ready:
            break;
        case Wait::timeUp:
            if (ownTimeoutFirst) throw Poco::TimeoutException();
            cut(budget_.describe(budget_.lateVerdict()), true);
        case Wait::giveWay:
            cut("closed before its request was read: its worker is needed for others", false);
        }
    } else if (webSocket_ && frameDeadline_) {
        // A frame has begun: the rest of it comes by its deadline, however many bytes trickle in meanwhile.
        // The session's own short time-out does not apply within a frame, whose bytes it would lose.
        const auto now = RequestBudget::Clock::now();
        if (now >= *frameDeadline_ || !SocketImpl::poll(timespanOf(*frameDeadline_ - now), SELECT_READ | SELECT_ERROR)) {
            frameOverdue_ = true;
            // Not a time-out the session waits out: the connection is over.
            cut("WebSocket frame not complete within " + std::to_string(frameTime_->count() / 1000) + " s", false);
        }
    }
    const int received = StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (received > 0 && (flags & MSG_PEEK) == 0) {
        if (frameTime_ && !frameDeadline_) frameDeadline_ = RequestBudget::Clock::now() + *frameTime_;
        const auto counted = budget_.received(static_cast<std::size_t>(received));
        syncQuiet();
        if (counted != RequestBudget::Verdict::pass) cut(budget_.describe(counted), false);
        const auto verdict = intake_.received(static_cast<const char*>(buffer), static_cast<std::size_t>(received));
        if (verdict != RequestIntake::Verdict::pass) cut(RequestIntake::describe(verdict), false);
    }
    return received;
}

bool GuardedConnectionImpl::poll(const Poco::Timespan& timeout, int mode) {
    if ((mode & SELECT_READ) != 0 && !cut_ && !webSocket_) {
        Poco::Timespan wait = timeout;
        if (const auto deadline = budget_.deadline()) {
            wait = std::min(timeout, timespanOf(*deadline - RequestBudget::Clock::now()));
        } else if (budget_.idle() && gate_ && gate_->briefIdle(admission_)) {
            // An idle kept-alive connection holds a worker that others may be waiting for.
            wait = std::min(timeout, Poco::Timespan(kBusyIdleSeconds, 0));
        }
        switch (waitReadable(wait)) {
        case Wait::ready:
            return true;
        case Wait::timeUp:
            return false;
        case Wait::giveWay:
            // Nothing was under way: the library ends the connection as after an idle time-out.
            cut_ = true;
            shutDown();
            return false;
        }
    }
    return SocketImpl::poll(timeout, mode);
}

int GuardedConnectionImpl::sendBytes(const void* buffer, int length, int flags) {
    if (webSocket_ || !budget_.replying()) return StreamSocketImpl::sendBytes(buffer, length, flags);
    const char* bytes = static_cast<const char*>(buffer);
    const Poco::Timespan ownTimeout = getSendTimeout();
    int sent = 0;
    while (sent < length) {
        const auto now = RequestBudget::Clock::now();
        Poco::Timespan wait = timespanOf(budget_.replyDeadline(now) - now);
        const bool ownTimeoutFirst = ownTimeout.totalMicroseconds() > 0 && ownTimeout < wait;
        if (ownTimeoutFirst) wait = ownTimeout;
        if (!SocketImpl::poll(wait, SELECT_WRITE | SELECT_ERROR)) {
            // No progress within the send time-out: as a blocking send with that time-out would.
            if (ownTimeoutFirst) {
                if (sent > 0) return sent;
                throw Poco::TimeoutException();
            }
            cut(budget_.describeLateReply(), true);
        }
        const ssize_t n = ::send(sockfd(), bytes + sent, static_cast<std::size_t>(length - sent),
                                 flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            const int failure = errno;
            if (failure == EINTR || failure == EAGAIN || failure == EWOULDBLOCK) continue;
            error(failure);
        }
        sent += static_cast<int>(n);
        budget_.replySent(static_cast<std::size_t>(n));
    }
    return sent;
}

void GuardedConnectionImpl::setSendTimeout(const Poco::Timespan& timeout) {
    const bool unbounded = timeout.totalMicroseconds() <= 0 || timeout > kSendTime;
    StreamSocketImpl::setSendTimeout(unbounded ? kSendTime : timeout);
}

bool GuardedConnectionImpl::admit() {
    if (!gate_) return true;
    admission_ = gate_->admit(peer_, id_, wake());
    admitted_ = ConnectionGate::admitted(admission_);
    if (!admitted_) answerRefusal(admission_);
    return admitted_;
}

bool GuardedConnectionImpl::forwardedFor(const std::string& client) {
    if (!gate_ || !admitted_) {
        key_ = client;
        return true;
    }
    const ConnectionGate::Admission admission = gate_->forwarded(key_, admission_, client, id_);
    key_ = client;
    admission_ = admission;
    if (ConnectionGate::admitted(admission)) return true;
    admitted_ = false;
    quiet_ = false;
    try {
        gate_->reportRefusal(key_, admission);
    } catch (...) {
        // Not logged; refused all the same.
    }
    return false;
}

bool GuardedConnectionImpl::openWebSocket() {
    if (webSocket_) return true;
    if (admitted_ && gate_) {
        syncQuiet();
        if (!gate_->openWebSocket(key_, admission_, id_, &webSocketRefusal_)) return false;
    }
    webSocket_ = true;
    return true;
}

void GuardedConnectionImpl::watchNextFrame(std::chrono::milliseconds time) {
    frameTime_ = time;
    frameDeadline_.reset();
}

void GuardedConnectionImpl::answerRefusal(ConnectionGate::Admission admission) noexcept {
    // Counted before the answer goes out: the line's count and time are then the refusal's own, also for
    // a client that has seen its 503 already.
    try {
        gate_->reportRefusal(key_, admission);
    } catch (...) {
        // Not logged; refused all the same.
    }
    try {
        static const std::string kBody = kTooManyConnections;
        const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
                                  "charset=utf-8\r\nContent-Length: " +
                                  std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
        // The listener's thread never waits on a client: a fresh connection's send buffer takes this
        // whole, and when it does not the client gets only the close.
        (void)::send(sockfd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutDown();
    } catch (...) {
        // Refused either way.
    }
}

bool GuardedConnectionImpl::headRead(const Poco::Net::HTTPServerRequest& request, bool webSocketHandshake) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(const_cast<Poco::Net::HTTPServerRequest*>(&request));
    const std::size_t beyondHead = served != nullptr ? SessionBuffer::heldBy(served->session()) : 0;
    return headRead(request.getChunkedTransferEncoding(), webSocketHandshake, beyondHead);
}

bool GuardedConnectionImpl::headRead(bool chunked, bool webSocketHandshake, std::size_t bytesBeyondHead) {
    if (cut_) return false;
    budget_.headRead(webSocketHandshake, RequestBudget::Clock::now());
    syncQuiet();
    tellAwaitingHead(false);
    if (intake_.headRead(chunked, webSocketHandshake, bytesBeyondHead) == RequestIntake::Verdict::pass) return true;
    cut_ = true;
    shutDown();
    return false;
}

bool GuardedConnectionImpl::handlerReturned() {
    budget_.handlerReturned();
    const bool mustClose = intake_.handlerReturned() || cut_;
    if (mustClose || webSocket_) return true;
    syncQuiet();
    // A request boundary: what came since this connection was let in may leave it too many now.
    if (admitted_ && gate_ && gate_->giveWay(key_, admission_, quiet_, id_)) {
        admitted_ = false;
        quiet_ = false;
        return true;
    }
    tellAwaitingHead(true);
    return false;
}

void GuardedConnectionImpl::noteSession(const std::string& token) {
    if (!gate_) return;
    gate_->noteSession(key_, token);
    if (admitted_) admission_ = gate_->promote(key_, admission_, id_);
}

GuardedConnectionImpl* GuardedConnectionImpl::of(const Poco::Net::HTTPServerRequest& request) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(const_cast<Poco::Net::HTTPServerRequest*>(&request));
    if (served == nullptr) return nullptr;
    return dynamic_cast<GuardedConnectionImpl*>(served->socket().impl());
}

void GuardedConnectionImpl::shutDown() noexcept {
    try {
        shutdown();
    } catch (...) {
        // Already closed by the peer: nothing more to end.
    }
}

void GuardedConnectionImpl::cut(const std::string& why, bool timedOut) {
    cut_ = true;
    shutDown();
    if (timedOut) throw Poco::TimeoutException(why);
    throw Poco::Net::NetException(why);
}

} // namespace vantorel
