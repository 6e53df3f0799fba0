/*
 * Turns a failure raised during one step of a source connection into a StreamFailure kind with its
 * arguments. Each step tests the exception's dynamic type, and for connect and send also its error
 * code, in a fixed order. Anything unmatched, a null exception included, becomes the step's
 * generic kind carrying `detail`.
 */
#include "streaming/protocols/NetworkFailure.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <cerrno>

namespace vantorel {

namespace {

template <class Kind>
bool is(const Poco::Exception* exception) {
    // The dynamic_cast also matches subclasses, so a more derived network exception still counts
    // as `Kind`.
    return exception != nullptr && dynamic_cast<const Kind*>(exception) != nullptr;
}

} // namespace

StreamFailure networkFailure(NetworkStep step, const Poco::Exception* exception, const std::string& detail,
                             const std::string& host, std::uint16_t port, int limitSeconds) {
    // Only the generic fallback kinds carry the detail words; the specific kinds leave them out.
    const auto withDetail = [&detail](FailureArgs args) { return args.set("detail", detail); };
    switch (step) {
    case NetworkStep::Lookup: {
        FailureArgs args;
        args.set("host", host);
        if (is<Poco::TimeoutException>(exception)) return {"host_lookup_timeout", args.set("seconds", limitSeconds)};
        if (is<Poco::Net::HostNotFoundException>(exception) || is<Poco::Net::NoAddressFoundException>(exception))
            return {"host_not_found", args};
        return {"host_lookup_failed", withDetail(args)};
    }
    case NetworkStep::Connect: {
        FailureArgs args = serverArgs(host, port);
        if (is<Poco::Net::ConnectionRefusedException>(exception)) return {"connection_refused", args};
        if (is<Poco::TimeoutException>(exception)) return {"connect_timeout", args.set("seconds", limitSeconds)};
        // Both ENETUNREACH and EHOSTUNREACH count as no route, but only on a NetException.
        if (is<Poco::Net::NetException>(exception) &&
            (exception->code() == ENETUNREACH || exception->code() == EHOSTUNREACH))
            return {"unreachable", args};
        return {"connect_failed", withDetail(args)};
    }
    case NetworkStep::Login: {
        FailureArgs args = serverArgs(host, port);
        if (is<Poco::TimeoutException>(exception)) return {"login_timeout", args.set("seconds", limitSeconds)};
        if (is<Poco::Net::ConnectionResetException>(exception) || is<Poco::Net::ConnectionAbortedException>(exception))
            return {"closed_during_login", args};
        return {"login_failed", withDetail(args)};
    }
    // Any other step value is handled as Send.
    case NetworkStep::Send:
    default: {
        FailureArgs args = serverArgs(host, port);
        // The error-code test applies to every exception type, so a plain Poco::Exception with
        // EPIPE or ECONNRESET still reads as closed by the server.
        if (is<Poco::Net::ConnectionResetException>(exception) || is<Poco::Net::ConnectionAbortedException>(exception) ||
            (exception != nullptr && (exception->code() == EPIPE || exception->code() == ECONNRESET)))
            return {"closed_by_server", args};
        return {"send_failed", withDetail(args)};
    }
    }
}

} // namespace vantorel
