#include "web/http/GuardedConnectionImpl.h"

#include "web/WsHandler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/SocketDefs.h>

#include <sys/socket.h>

#include <algorithm>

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
    : Poco::Net::StreamSocketImpl(fd), budget_(RequestBudget::Clock::now()), gate_(std::move(gate)), peer_(peer) {
    setSendTimeout(kSendTime);
}

GuardedConnectionImpl::~GuardedConnectionImpl() {
    if (admitted_ && gate_) gate_->release(peer_, admission_);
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
        if (!SocketImpl::poll(wait, SELECT_READ | SELECT_ERROR)) {
            if (ownTimeoutFirst) throw Poco::TimeoutException();
            cut(budget_.describe(budget_.lateVerdict()), true);
        }
    }
    const int received = StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (received > 0 && (flags & MSG_PEEK) == 0) {
        const auto counted = budget_.received(static_cast<std::size_t>(received));
        if (counted != RequestBudget::Verdict::pass) cut(budget_.describe(counted), false);
        const auto verdict = intake_.received(static_cast<const char*>(buffer), static_cast<std::size_t>(received));
        if (verdict != RequestIntake::Verdict::pass) cut(RequestIntake::describe(verdict), false);
    }
    return received;
}

bool GuardedConnectionImpl::poll(const Poco::Timespan& timeout, int mode) {
    if ((mode & SELECT_READ) != 0 && !cut_) {
        if (const auto deadline = budget_.deadline()) {
            const Poco::Timespan left = timespanOf(*deadline - RequestBudget::Clock::now());
            return SocketImpl::poll(std::min(timeout, left), mode);
        }
        // An idle kept-alive connection holds a worker that others may be waiting for.
        if (budget_.idle() && gate_ && gate_->briefIdle(admission_)) {
            return SocketImpl::poll(std::min(timeout, Poco::Timespan(kBusyIdleSeconds, 0)), mode);
        }
    }
    return SocketImpl::poll(timeout, mode);
}

void GuardedConnectionImpl::setSendTimeout(const Poco::Timespan& timeout) {
    const bool unbounded = timeout.totalMicroseconds() <= 0 || timeout > kSendTime;
    StreamSocketImpl::setSendTimeout(unbounded ? kSendTime : timeout);
}

bool GuardedConnectionImpl::admit() {
    if (!gate_) return true;
    admission_ = gate_->admit(peer_);
    admitted_ = admission_ == ConnectionGate::Admission::operatorAddress ||
                admission_ == ConnectionGate::Admission::stranger;
    if (!admitted_) answerRefusal(admission_);
    return admitted_;
}

void GuardedConnectionImpl::answerRefusal(ConnectionGate::Admission admission) noexcept {
    try {
        static const std::string kBody = R"({"ok":false,"error":"too many connections -- try again later"})";
        const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
                                  "charset=utf-8\r\nContent-Length: " +
                                  std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
        // The listener's thread never waits on a client: a fresh connection's send buffer takes this
        // whole, and when it does not the client gets only the close.
        (void)::send(sockfd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutDown();
        const std::string who = ConnectionGate::keyOf(peer_);
        const bool addressFull = admission == ConnectionGate::Admission::strangerAddressFull;
        warnRateLimited(Poco::Logger::get("vantorel.http"),
                        addressFull ? "refused|address" : "refused|strangers",
                        addressFull ? "refused a connection from " + who + ": it holds " +
                                          std::to_string(ConnectionGate::kConnectionsPerStranger) +
                                          " connections already without a login"
                                    : "refused a connection from " + who +
                                          ": clients without a login hold their share of the workers already");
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
    if (intake_.headRead(chunked, webSocketHandshake, bytesBeyondHead) == RequestIntake::Verdict::pass) return true;
    cut_ = true;
    shutDown();
    return false;
}

bool GuardedConnectionImpl::handlerReturned() {
    budget_.handlerReturned();
    return intake_.handlerReturned() || cut_;
}

void GuardedConnectionImpl::noteSession(const std::string& token) {
    if (gate_) gate_->noteSession(peer_, token);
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
