#pragma once

#include "platform/codecs/CodecLog.h"
#include "streaming/RepeatLogLimiter.h"

#include <chrono>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}

namespace vantorel {

// FFmpeg's own messages in the service's log, never on the console: each on "vantorel.encoder." and the
// component that wrote it ("vantorel.encoder.aac"), an error as an error, a warning as a warning, and its
// information (such as an encoder's closing statistics, written at every connection attempt) at debug
// level, which a service logging at information keeps out. Folded like a stream's failure lines: the same
// message within 600 s is counted, not written, whichever encoder wrote it, so that outputs that retry all
// day add a line per ten minutes at most. Safe on any thread.
class CodecMessages {
public:
    using Clock = std::chrono::steady_clock;

    // Routes FFmpeg's messages to the process's CodecMessages; done once, before the first transform.
    static void routeToServiceLog();
    static CodecMessages& process();

    void write(platform::CodecLogLevel level, const std::string& component, const std::string& text,
               Clock::time_point now);

    // "vantorel.encoder." and the component, "vantorel.encoder.codec" for a message of no component.
    static std::string loggerName(const std::string& component);

private:
    std::mutex mutex_;
    RepeatLogLimiter limiter_{"message(s)"};
};

} // namespace vantorel
