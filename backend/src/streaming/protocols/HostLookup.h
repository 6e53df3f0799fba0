#pragma once

#include "streaming/protocols/SocketWaits.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantorel {

// One stream's host-name lookups, at most one of them running at any time. The system's lookup has no
// time-out of its own and can hang for as long as the resolver keeps retrying, so it runs on a thread of
// its own that a caller stops waiting for when its limit passes. The thread is left to end on its own
// time, and until it does, later callers wait for that same lookup (or, for another name, for it to
// end) instead of starting one more: with a resolver that hangs, titles that keep coming (from anyone
// who can send a datagram) still hold one thread per stream, never one per title. Safe to use from any
// thread; the lookup thread keeps what it needs alive after the object is gone.
class HostLookup {
public:
    // What looks a name up; the system's lookup unless a test puts another in its place.
    using Resolver = std::function<Poco::Net::SocketAddress(const std::string& host, std::uint16_t port)>;

    explicit HostLookup(Resolver resolver = {});
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The address of `host` and `port` within `limit`; an address given as digits needs no lookup.
    // Throws Poco::TimeoutException when the limit passes (also while another name's lookup still runs),
    // StopRequested when `stopping` says so while it waits (checked a slice at a time) and what the lookup
    // throws when it fails.
    Poco::Net::SocketAddress resolve(const std::string& host, std::uint16_t port, Poco::Timespan limit,
                                     const StopCheck& stopping = {});

    // Whether a lookup thread runs now.
    bool busy() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vantorel
