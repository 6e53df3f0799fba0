#include "streaming/RepeatLogLimiter.h"

#include <Poco/Logger.h>

namespace vantorel {

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& text, Clock::time_point now) {
    log(logger, isError, text, text, now);
}

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& cause, const std::string& text,
                           Clock::time_point now) {
    ++attempts_;
    if (cause == lastText_ && now - lastTime_ <= kWindow) {
        ++suppressed_;
        return;
    }
    const bool admitted = isError ? logger.error() : logger.warning();
    if (admitted) {
        std::string line = text;
        if (cause == lastText_ && suppressed_ != 0)
            line.append(" (still; ").append(std::to_string(suppressed_)).append(" more attempt(s) since the last line)");
        if (isError)
            poco_error(logger, line);
        else
            poco_warning(logger, line);
    }
    lastText_ = cause;
    lastTime_ = now;
    suppressed_ = 0;
}

void RepeatLogLimiter::reset() noexcept {
    attempts_ = 0;
    suppressed_ = 0;
    lastText_.clear();
}

} // namespace vantorel
