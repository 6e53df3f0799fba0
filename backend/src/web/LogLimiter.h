#pragma once

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel {

// Limiter for log lines that a client can provoke at will (the HTTP server's refusals, the router's, the
// login's and the message dispatcher's warnings): the first sighting of a key is written, repeats within the
// window are counted, the first repeat after it is written with the count. A key names what the line names,
// as "kind|address|detail" (the address and the detail may be left out), so that a count is only ever
// written beside the one it counts.
// Every table is bounded, and kept per kind and per address, so that one address cannot crowd out another's
// lines of any kind: an address has `kMaxKeysPerAddress` keys of one kind, a kind `kMaxAddressesPerKind`
// addresses, and there are `kMaxKinds` kinds. A full table first forgets what has been quiet for a whole
// window; while it is still full of live entries, its new keys share one pooled entry of that table (an
// address's own, a kind's, or the last one for kinds), whose lines say that their count is not the named
// one's alone. Thread-safe.
class LogLimiter {
public:
    // Whose sightings a pooled count holds besides the named key's.
    enum class Pool { none, address, kind, kinds };
    struct Verdict {
        std::uint32_t suppressed = 0;
        bool write = false;
        // The key shares a pooled entry: `suppressed` counts the sightings of every key pooled with it.
        bool pooled = false;
        Pool pool = Pool::none;
    };

    static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(600);
    static constexpr std::size_t kMaxKeysPerAddress = 16;
    static constexpr std::size_t kMaxAddressesPerKind = 256;
    static constexpr std::size_t kMaxKinds = 64;

    // The process-wide limiter; created on first use and never destroyed, so warnings written while the
    // process ends still find it. Tests build their own to start from an empty table.
    static LogLimiter& instance();
    LogLimiter() = default;
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    Verdict check(const std::string& key, std::chrono::nanoseconds now);
    // Writes the line at `priority` unless the key was written within the window (the time is `now()`);
    // the first line after a quiet spell says how many were held back.
    void write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& key,
               const std::string& message);
    // Forgets every key, so that a test starts from an empty table of the process-wide limiter.
    void resetForTesting();

    // Monotonic time of every limiter's lines. Tests replace the clock (process-wide) so that nothing waits
    // out 600 s; an empty clock restores the steady clock.
    using Clock = std::function<std::chrono::nanoseconds()>;
    static std::chrono::nanoseconds now();
    static void setClockForTesting(Clock clock);

private:
    struct Entry {
        std::chrono::nanoseconds lastLogged{0};
        std::uint32_t suppressed = 0;
    };
    // Every table knows when a line was last written under it, so that a quiet one can be forgotten whole.
    struct AddressTable {
        std::map<std::string, Entry> keys;
        std::optional<Entry> pooled;
        std::chrono::nanoseconds lastLogged{0};
    };
    struct KindTable {
        std::map<std::string, AddressTable> addresses;
        std::optional<Entry> pooled;
        std::chrono::nanoseconds lastLogged{0};
    };
    // Under the mutex: counts a sighting within the window, else lets it be written with the count.
    static Verdict pass(Entry& entry, std::chrono::nanoseconds now, Pool pool);
    static Verdict passPooled(std::optional<Entry>& pooled, std::chrono::nanoseconds now, Pool pool);

    std::mutex mutex_;
    std::map<std::string, KindTable> kinds_;
    std::optional<Entry> pooled_;
};

// A warning through the process-wide limiter (LogLimiter::write).
void warnRateLimited(Poco::Logger& logger, const std::string& key, const std::string& message);

} // namespace vantorel
