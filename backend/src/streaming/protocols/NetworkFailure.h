#pragma once

#include "streaming/StreamFailure.h"

#include <cstdint>
#include <string>

namespace Poco {
class Exception;
}

namespace vantorel {

// The step of a source connection that a network failure ended.
enum class NetworkStep { Lookup, Connect, Login, Send };

// The kind of a failure that the network library raised (`exception`; null for another standard
// exception, whose words are `detail`) in `step` of the connection to `host` and `port`, whose waits give
// up after `limitSeconds`: a lookup that timed out, a name without an address, a refused connection, no
// route, a login without an answer... and, for anything else, the step's own kind with the words.
StreamFailure networkFailure(NetworkStep step, const Poco::Exception* exception, const std::string& detail,
                             const std::string& host, std::uint16_t port, int limitSeconds);

} // namespace vantorel
