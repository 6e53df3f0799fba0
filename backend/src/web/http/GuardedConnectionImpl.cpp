#include "web/http/GuardedConnectionImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/SocketDefs.h>

#include <algorithm>

namespace vantorel {

namespace {

Poco::Timespan timespanOf(RequestIntake::Clock::duration duration) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(micros, 0));
}

} // namespace

GuardedConnectionImpl::GuardedConnectionImpl(poco_socket_t fd)
    : Poco::Net::StreamSocketImpl(fd), intake_(RequestIntake::Clock::now()) {}

GuardedConnectionImpl::~GuardedConnectionImpl() = default;

int GuardedConnectionImpl::receiveBytes(void* buffer, int length, int flags) {
    // What was read before the cut is all there is; the library then sees the connection's end.
    if (cut_) return 0;
    if (const auto deadline = intake_.headDeadline()) {
        const auto now = RequestIntake::Clock::now();
        Poco::Timespan wait = timespanOf(*deadline - now);
        const Poco::Timespan ownTimeout = getReceiveTimeout();
        const bool ownTimeoutFirst = ownTimeout.totalMicroseconds() > 0 && ownTimeout < wait;
        if (ownTimeoutFirst) wait = ownTimeout;
        // Past the deadline only bytes already there are taken: a request that waited in the queue for a
        // worker is still served when its head arrived in time.
        if (!SocketImpl::poll(wait, SELECT_READ | SELECT_ERROR)) {
            if (ownTimeoutFirst) throw Poco::TimeoutException();
            cut(RequestIntake::Verdict::headTooSlow);
        }
    }
    const int received = StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (received > 0 && (flags & MSG_PEEK) == 0) {
        const auto verdict = intake_.received(static_cast<const char*>(buffer), static_cast<std::size_t>(received),
                                              RequestIntake::Clock::now());
        if (verdict != RequestIntake::Verdict::pass) cut(verdict);
    }
    return received;
}

bool GuardedConnectionImpl::poll(const Poco::Timespan& timeout, int mode) {
    if ((mode & SELECT_READ) != 0 && !cut_) {
        if (const auto deadline = intake_.headDeadline()) {
            const Poco::Timespan left = timespanOf(*deadline - RequestIntake::Clock::now());
            return SocketImpl::poll(std::min(timeout, left), mode);
        }
    }
    return SocketImpl::poll(timeout, mode);
}

bool GuardedConnectionImpl::headRead(bool chunked, bool upgrade) {
    if (cut_) return false;
    if (intake_.headRead(chunked, upgrade) == RequestIntake::Verdict::pass) return true;
    cut_ = true;
    shutDown();
    return false;
}

bool GuardedConnectionImpl::handlerReturned() { return intake_.handlerReturned() || cut_; }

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

void GuardedConnectionImpl::cut(RequestIntake::Verdict verdict) {
    cut_ = true;
    shutDown();
    const std::string why = RequestIntake::describe(verdict);
    if (verdict == RequestIntake::Verdict::headTooSlow) throw Poco::TimeoutException(why);
    throw Poco::Net::NetException(why);
}

} // namespace vantorel
