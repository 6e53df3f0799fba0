#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

namespace vantorel {

// The address of `host` and `port` within `limit`. The system's host-name lookup has no time-out of its
// own and can hang for as long as the resolver keeps retrying, so a name runs on a thread of its own that
// is left behind when the limit passes; an address given as digits needs no lookup. Throws
// Poco::TimeoutException when the limit passes and what the lookup throws when it fails.
Poco::Net::SocketAddress resolveWithin(const std::string& host, std::uint16_t port, Poco::Timespan limit);

} // namespace vantorel
