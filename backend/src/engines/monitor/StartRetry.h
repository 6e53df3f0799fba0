#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Poco {
class Logger;
}

namespace vantorel {

// Retries a failed engine start while audio is wanted: first 5 s after the engine was found wanted and
// stopped, then after waits of 10, 20, 40, 80, 160 and 300 s, and every 300 s from then on. A failure's
// text is logged once until it changes or a retry succeeds.
struct StartRetry {
    static constexpr int32_t kFirstDelayS = 5;
    static constexpr int32_t kLongestDelayS = 300;

    int64_t retryAt = 0;              // steady-clock ns of the next attempt; 0: not armed
    int32_t retryDelayS = kFirstDelayS;
    std::string lastStartError;       // the last failure text that was logged

    enum class Outcome { Reset, Armed, Waiting, Recovered, Failed };

    // One analyser cycle's step. `running` is read before and after the attempt; `attempt` starts the
    // engine under its mutex when it is still wanted and stopped, and reports failure by throwing.
    Outcome step(Poco::Logger& logger, const std::function<int64_t()>& clock, const std::function<bool()>& running,
                 bool wantRunning, const std::function<void()>& attempt);
};

} // namespace vantorel
