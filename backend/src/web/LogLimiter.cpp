#include "web/LogLimiter.h"

#include <utility>

namespace vantorel {

namespace {

std::chrono::nanoseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

struct ClockHook {
    std::mutex mutex;
    LogLimiter::Clock clock = steadyNow;
};

// Never destroyed: lines written while the process ends may still ask for the time.
ClockHook& clockHook() {
    static ClockHook* hook = new ClockHook;
    return *hook;
}

} // namespace

LogLimiter& LogLimiter::instance() {
    static LogLimiter* limiter = new LogLimiter;
    return *limiter;
}

LogLimiter::Verdict LogLimiter::check(const std::string& key, std::chrono::nanoseconds now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = table_.find(key);
    if (known != table_.end()) return pass(known->second, now, false);
    // A client can invent keys without end: when the table is full, forget the keys that have been quiet
    // for a whole window, and let every further new key share the pooled entry. That entry is never
    // forgotten, so what it counted is written with its next line.
    if (table_.size() >= kMaxKeys) {
        for (auto old = table_.begin(); old != table_.end();) {
            if (now - old->second.lastLogged >= kWindow) {
                old = table_.erase(old);
            } else {
                ++old;
            }
        }
    }
    if (table_.size() >= kMaxKeys) {
        if (!pooled_) {
            pooled_ = Entry{now, 0};
            return {0, true, true};
        }
        return pass(*pooled_, now, true);
    }
    table_.emplace(key, Entry{now, 0});
    return {0, true, false};
}

LogLimiter::Verdict LogLimiter::pass(Entry& entry, std::chrono::nanoseconds now, bool pooled) {
    if (now - entry.lastLogged < kWindow) {
        ++entry.suppressed;
        return {0, false, pooled};
    }
    const Verdict verdict{entry.suppressed, true, pooled};
    entry.lastLogged = now;
    entry.suppressed = 0;
    return verdict;
}

void LogLimiter::write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& key,
                       const std::string& message) {
    const Verdict verdict = check(key, now());
    if (!verdict.write || !logger.is(priority)) return;
    std::string text = message;
    if (verdict.suppressed != 0) {
        // A pooled count is of other keys too: the line says so rather than pin it on the one it names.
        text += " (" + std::to_string(verdict.suppressed) +
                (verdict.pooled ? " more since the last line from clients too many to count one by one)"
                                : " more since the last line)");
    }
    logger.log(Poco::Message(logger.name(), text, priority, __FILE__, __LINE__));
}

void LogLimiter::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.clear();
    pooled_.reset();
}

std::chrono::nanoseconds LogLimiter::now() {
    ClockHook& hook = clockHook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.clock();
}

void LogLimiter::setClockForTesting(Clock clock) {
    ClockHook& hook = clockHook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    hook.clock = clock ? std::move(clock) : Clock(steadyNow);
}

void warnRateLimited(Poco::Logger& logger, const std::string& key, const std::string& message) {
    LogLimiter::instance().write(logger, Poco::Message::PRIO_WARNING, key, message);
}

} // namespace vantorel
