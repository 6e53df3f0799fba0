#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Message.h>

namespace Poco {
class Logger;
}

namespace vantorel {

// Folds the failure lines of one stream worker or of the recorder, and a worker's line for each attempt:
// a line of the same cause as one written within 600 s is only counted, and the first of that cause after
// them says how many were folded. Each cause is remembered on its own, so that failures whose causes take
// turns (a lookup that times out, then fails late) fold as well as one that repeats. Owned and used by one
// thread alone.
class RepeatLogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kWindow{599'999'999'999};
    // Causes remembered at a time; the one written longest ago makes room for a new one (and is then
    // written again at its next turn).
    static constexpr std::size_t kRememberedCauses = 16;

    RepeatLogLimiter() = default;
    // `repeats` names what the folded count counts in the line after them ("attempt(s)" by default).
    explicit RepeatLogLimiter(std::string repeats) : repeats_(std::move(repeats)) {}

    // Counts one failed attempt and writes `text` on `logger` (error or warning) unless it is folded.
    void log(Poco::Logger& logger, bool isError, const std::string& text, Clock::time_point now);
    // The same, with the failure told apart by `cause` rather than by the whole text: for lines that name
    // something new at every attempt (the recorder's next file name, a library's words) yet fail for the
    // same reason.
    void log(Poco::Logger& logger, bool isError, const std::string& cause, const std::string& text,
             Clock::time_point now);
    // The same for an information line (a stream's "Connecting" line at every attempt), told apart by
    // `cause` where given.
    void inform(Poco::Logger& logger, const std::string& text, Clock::time_point now);
    void inform(Poco::Logger& logger, const std::string& cause, const std::string& text, Clock::time_point now);
    // The same at any level.
    void logAt(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& cause,
               const std::string& text, Clock::time_point now);
    // After a successful connection: the attempts, the folded counts and the causes start afresh.
    void reset() noexcept;

    std::uint32_t attempts() const noexcept { return attempts_; }
    // Lines folded since the last line of the cause written last.
    std::uint32_t suppressed() const noexcept;

private:
    struct Cause {
        std::string cause;
        Clock::time_point lastTime{};
        std::uint32_t suppressed = 0;
    };

    std::string repeats_ = "attempt(s)";
    std::uint32_t attempts_ = 0;
    std::vector<Cause> causes_; // the last element is the cause written last
};

} // namespace vantorel
