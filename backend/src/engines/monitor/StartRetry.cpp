/*
 * Retries a failed engine start from repeated step calls on the analyser thread. A running or
 * unwanted engine resets the schedule, and the first stopped call only arms it. Later calls wait
 * until the time is due, run the attempt and log a failure only when its text differs from the
 * last one. After a failed attempt the wait doubles, up to kLongestDelayS.
 */
#include "engines/monitor/StartRetry.h"

#include "core/LogSanitizer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <exception>

namespace vantorel {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
}

StartRetry::Outcome StartRetry::step(Poco::Logger& logger, const std::function<int64_t()>& clock,
                                     const std::function<bool()>& running, bool wantRunning,
                                     const std::function<void()>& attempt) {
    // Running or no longer wanted: disarm and return to the first delay, so the next outage starts
    // again at 5 s.
    if (running() || !wantRunning) {
        retryAt = 0;
        retryDelayS = kFirstDelayS;
        return Outcome::Reset;
    }
    const int64_t now = clock();
    if (retryAt == 0) {
        retryAt = now + int64_t{retryDelayS} * kNsPerSecond;
        return Outcome::Armed;
    }
    if (now < retryAt) return Outcome::Waiting;

    auto failedWith = [&](const std::string& text) {
        // The same failure every few minutes would bury everything else in the log.
        if (text != lastStartError) {
            // The text may quote an API or device name from vantorel.cfg or a client.
            poco_warning(logger, "VantorelEngine: start retry failed: " + sanitizeForLog(text, kLoggedPathBytes));
            lastStartError = text;
        }
    };
    try {
        attempt();
    } catch (const Poco::Exception& e) {
        failedWith(e.displayText());
    } catch (const std::exception& e) {
        failedWith(e.what());
    } catch (...) {
        // An unknown exception has no text; it is logged every time and leaves lastStartError as
        // it was.
        poco_warning(logger, "VantorelEngine: start retry failed (unknown exception)");
    }

    // Success is judged by `running` after the attempt, not by the absence of an exception.
    if (running()) {
        poco_information(logger, "VantorelEngine: audio stream is up again after a failed start");
        lastStartError.clear();
        return Outcome::Recovered;
    }
    // Example: 160 doubles to 320, which the cap holds at 300.
    retryDelayS = std::min(2 * retryDelayS, kLongestDelayS);
    // The clock is read again, so the wait counts from the end of the attempt, however long it
    // took.
    retryAt = clock() + int64_t{retryDelayS} * kNsPerSecond;
    return Outcome::Failed;
}

} // namespace vantorel
