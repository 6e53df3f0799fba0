#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantorel {

// Collects the error reports of the engine's audio library objects for the analyser thread, which logs
// them. Reports arrive on control threads and on audio callback threads alike; the mutex is held only for
// the copy of one text, in a fixed buffer so that a report never allocates.
struct RtErrorSink {
    static constexpr std::size_t kMessageSize = 512;

    std::mutex mutex;                               // guards message and type
    std::array<char, kMessageSize> message{};       // last text, at most 511 characters and a zero byte
    int32_t type = 0;                               // the library's error type of the last report
    std::atomic<int32_t> reports{0};                // reports so far

    // Records one report. A locking failure is thrown as std::system_error.
    void report(int32_t errorType, const std::string& text);

    // The last text and type, copied under the mutex.
    std::string lastMessage(int32_t* lastType = nullptr);
};

} // namespace vantorel
