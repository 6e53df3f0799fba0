/*
 * Every entry point ends in logAt, which counts the attempt, finds the cause in a list ordered by
 * last write, and either counts a repeat inside the window or writes the line with any folded
 * count appended and moves the cause to the back. reset() clears the attempt count and the causes
 * together.
 */
#include "streaming/RepeatLogLimiter.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace vantorel {

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& text, Clock::time_point now) {
    log(logger, isError, text, text, now);
}

void RepeatLogLimiter::log(Poco::Logger& logger, bool isError, const std::string& cause, const std::string& text,
                           Clock::time_point now) {
    logAt(logger, isError ? Poco::Message::PRIO_ERROR : Poco::Message::PRIO_WARNING, cause, text, now);
}

void RepeatLogLimiter::inform(Poco::Logger& logger, const std::string& text, Clock::time_point now) {
    inform(logger, text, text, now);
}

void RepeatLogLimiter::inform(Poco::Logger& logger, const std::string& cause, const std::string& text,
                              Clock::time_point now) {
    logAt(logger, Poco::Message::PRIO_INFORMATION, cause, text, now);
}

std::uint32_t RepeatLogLimiter::suppressed() const noexcept { return causes_.empty() ? 0 : causes_.back().suppressed; }

void RepeatLogLimiter::logAt(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& cause,
                             const std::string& text, Clock::time_point now) {
    ++attempts_;
    auto known = std::find_if(causes_.begin(), causes_.end(), [&cause](const Cause& c) { return c.cause == cause; });
    // A repeat inside the window is only counted, and its lastTime stays put, so the window runs
    // from the last written line: lines at 0 s, 300 s and 650 s write the first, fold the second,
    // and write the third with "1 more".
    if (known != causes_.end() && now - known->lastTime <= kWindow) {
        ++known->suppressed;
        return;
    }
    std::uint32_t folded = 0;
    if (known != causes_.end()) {
        folded = known->suppressed;
        causes_.erase(known);
    } else if (causes_.size() >= kRememberedCauses) {
        // The list is full, so the front cause, written longest ago, is dropped.
        causes_.erase(causes_.begin());
    }
    if (logger.is(priority)) {
        std::string line = text;
        if (folded != 0)
            line.append(" (still; ").append(std::to_string(folded)).append(" more ").append(repeats_).append(
                " since the last line)");
        logger.log(Poco::Message(logger.name(), line, priority, __FILE__, __LINE__));
    }
    causes_.push_back(Cause{cause, now, 0});
}

void RepeatLogLimiter::reset() noexcept {
    attempts_ = 0;
    causes_.clear();
}

} // namespace vantorel
