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

namespace {

std::chrono::nanoseconds lastLoggedOf(const auto& item) {
    if constexpr (requires { item.lastLogged; }) {
        return item.lastLogged;
    } else {
        return item.second.lastLogged;
    }
}

// The entry for `name` in a table of at most `capacity`, made when there is room; null when the table is
// full of entries that have written within the window. `made` tells a new entry.
template <typename Item>
Item* slot(std::map<std::string, Item>& table, const std::string& name, std::size_t capacity,
           std::chrono::nanoseconds now, bool& made) {
    made = false;
    const auto known = table.find(name);
    if (known != table.end()) return &known->second;
    // A client can invent keys without end: when the table is full, forget what has been quiet for a
    // whole window.
    if (table.size() >= capacity) {
        for (auto old = table.begin(); old != table.end();) {
            if (now - lastLoggedOf(*old) >= LogLimiter::kWindow) {
                old = table.erase(old);
            } else {
                ++old;
            }
        }
    }
    if (table.size() >= capacity) return nullptr;
    made = true;
    return &table.emplace(name, Item{}).first->second;
}

struct KeyParts {
    std::string kind;
    std::string address;
    std::string detail;
};

KeyParts split(const std::string& key) {
    KeyParts parts;
    const std::size_t first = key.find('|');
    parts.kind = key.substr(0, first);
    if (first == std::string::npos) return parts;
    const std::size_t second = key.find('|', first + 1);
    parts.address = key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) parts.detail = key.substr(second + 1);
    return parts;
}

} // namespace

LogLimiter::Verdict LogLimiter::check(const std::string& key, std::chrono::nanoseconds now) {
    const KeyParts parts = split(key);
    std::lock_guard<std::mutex> lock(mutex_);
    bool made = false;
    KindTable* kind = slot(kinds_, parts.kind, kMaxKinds, now, made);
    if (kind == nullptr) return passPooled(pooled_, now, Pool::kinds);
    AddressTable* address = slot(kind->addresses, parts.address, kMaxAddressesPerKind, now, made);
    Verdict verdict;
    if (address == nullptr) {
        verdict = passPooled(kind->pooled, now, Pool::kind);
    } else {
        Entry* entry = slot(address->keys, parts.detail, kMaxKeysPerAddress, now, made);
        if (entry == nullptr) {
            verdict = passPooled(address->pooled, now, Pool::address);
        } else if (made) {
            entry->lastLogged = now;
            verdict = Verdict{0, true, false, Pool::none};
        } else {
            verdict = pass(*entry, now, Pool::none);
        }
        if (verdict.write) address->lastLogged = now;
    }
    if (verdict.write) kind->lastLogged = now;
    return verdict;
}

LogLimiter::Verdict LogLimiter::passPooled(std::optional<Entry>& pooled, std::chrono::nanoseconds now, Pool pool) {
    // The pooled entry is never forgotten while its table lives, so what it counted is written with its
    // next line.
    if (!pooled) {
        pooled = Entry{now, 0};
        return {0, true, true, pool};
    }
    return pass(*pooled, now, pool);
}

LogLimiter::Verdict LogLimiter::pass(Entry& entry, std::chrono::nanoseconds now, Pool pool) {
    const bool pooled = pool != Pool::none;
    if (now - entry.lastLogged < kWindow) {
        ++entry.suppressed;
        return {0, false, pooled, pool};
    }
    const Verdict verdict{entry.suppressed, true, pooled, pool};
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
        const char* whose = ")";
        if (verdict.pool == Pool::address) {
            whose = ", other lines of this kind from this address among them)";
        } else if (verdict.pooled) {
            whose = " from clients too many to count one by one)";
        }
        text += " (" + std::to_string(verdict.suppressed) + " more since the last line" + whose;
    }
    logger.log(Poco::Message(logger.name(), text, priority, __FILE__, __LINE__));
}

void LogLimiter::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.clear();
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
