#include "streaming/RepeatLogLimiter.h"

#include <Poco/Logger.h>

namespace vantorel {

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& text, Clock::time_point now) {
    log(logger, isError, text, text, now);
}

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& cause, const std::string& text,
                           Clock::time_point now) {
    write(logger, isError ? Poco::Message::PRIO_ERROR : Poco::Message::PRIO_WARNING, cause, text, now);
}

void RepeatLogLimiter::inform(Poco::Logger& logger, const std::string& text, Clock::time_point now) {
    inform(logger, text, text, now);
}

void RepeatLogLimiter::inform(Poco::Logger& logger, const std::string& cause, const std::string& text,
                              Clock::time_point now) {
    write(logger, Poco::Message::PRIO_INFORMATION, cause, text, now);
}

void RepeatLogLimiter::write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& cause,
                             const std::string& text, Clock::time_point now) {
    ++attempts_;
    if (cause == lastText_ && now - lastTime_ <= kWindow) {
        ++suppressed_;
        return;
    }
    if (logger.is(priority)) {
        std::string line = text;
        if (cause == lastText_ && suppressed_ != 0)
            line.append(" (still; ").append(std::to_string(suppressed_)).append(" more attempt(s) since the last line)");
        logger.log(Poco::Message(logger.name(), line, priority, __FILE__, __LINE__));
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
