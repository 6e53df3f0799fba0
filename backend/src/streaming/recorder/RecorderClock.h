#pragma once

#include <chrono>
#include <ctime>

namespace vantorel {

// The two clocks the recorder's writer reads: the steady clock for gaps, silence, segment length and
// retries, and the local wall clock for folder and file names. The system's clocks by default; tests
// derive from it to set the time, so that no test has to wait out an hour or a silence.
class RecorderClock {
public:
    virtual ~RecorderClock() = default;

    virtual std::chrono::steady_clock::time_point steadyNow();
    // The local date and time now, as the wall clock shows it (daylight saving time applied).
    virtual std::tm localNow();
};

} // namespace vantorel
