#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <Poco/Message.h>

namespace Poco {
class Logger;
}

namespace vantorel {

// Folds the failure lines of one stream worker or of the recorder, and a worker's line for each attempt:
// the same line again within 600 s is only counted, and the first repeat after that says how many were
// folded. Owned and used by one thread alone.
class RepeatLogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kWindow{599'999'999'999};

    // Counts one failed attempt and writes `text` on `logger` (error or warning) unless it is folded.
    void log(Poco::Logger& logger, bool isError, const std::string& text, Clock::time_point now);
    // The same, with the failure told apart by `cause` rather than by the whole text: for lines that name
    // something new at every attempt (the recorder's next file name) yet fail for the same reason.
    void log(Poco::Logger& logger, bool isError, const std::string& cause, const std::string& text,
             Clock::time_point now);
    // The same for an information line (a stream's "Connecting" line at every attempt), told apart by
    // `cause` where given.
    void inform(Poco::Logger& logger, const std::string& text, Clock::time_point now);
    void inform(Poco::Logger& logger, const std::string& cause, const std::string& text, Clock::time_point now);
    // After a successful connection: the attempts, the folded count and the last text start afresh.
    void reset() noexcept;

    std::uint32_t attempts() const noexcept { return attempts_; }
    std::uint32_t suppressed() const noexcept { return suppressed_; }

private:
    void write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& cause,
               const std::string& text, Clock::time_point now);

    std::uint32_t attempts_ = 0;
    std::string lastText_; // the cause of the last line written
    Clock::time_point lastTime_{};
    std::uint32_t suppressed_ = 0;
};

} // namespace vantorel
