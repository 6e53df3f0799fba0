#include "streaming/protocols/TitleUpdateLog.h"

#include "core/LogSanitizer.h"

#include <Poco/Logger.h>

#include <chrono>

namespace vantorel {

namespace {

// A line names the server by the operator's host and mount and quotes the server's own words (up to an
// 8 KiB answer): all of it reaches the log as one line of valid UTF-8, cut only beyond anything they hold.
constexpr std::size_t kLoggedLineBytes = 16 * 1024;

std::string refusalText(const std::string& serverLabel, const std::string& message) {
    return serverLabel + " did not take the title update: " + message;
}

} // namespace

TitleLogLine TitleUpdateLog::report(std::int64_t nowNs, const std::string& serverLabel, const AdminAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (serverLabel != serverLabel_) {
        // Another server: its history says nothing about this one. The time of the last line stays, it
        // only matters together with an identical text.
        serverLabel_ = serverLabel;
        acceptanceLogged_ = false;
        lastFailure_.clear();
        suppressed_ = 0;
        refusals_ = 0;
    }
    if (!answer.ok) {
        ++refusals_;
        if (answer.message != lastFailure_ || nowNs - lastLineTimeNs_ >= kFailureRepeatNs) {
            std::string text = refusalText(serverLabel, answer.message);
            if (answer.message == lastFailure_ && suppressed_ > 0) {
                text += " (still; " + std::to_string(suppressed_) + " more since the last line)";
            }
            lastFailure_ = answer.message;
            lastLineTimeNs_ = nowNs;
            suppressed_ = 0;
            return {2, text};
        }
        ++suppressed_;
        return {};
    }
    if (refusals_ > 0) {
        std::string text = serverLabel + " accepts the title updates again (" + answer.message + "; " +
                           std::to_string(refusals_) + " refused before)";
        suppressed_ = 0;
        refusals_ = 0;
        lastFailure_.clear();
        acceptanceLogged_ = true;
        return {1, text};
    }
    if (acceptanceLogged_) return {};
    acceptanceLogged_ = true;
    return {1, serverLabel + " accepted the title update (" + answer.message + ")"};
}

void TitleUpdateLog::log(const std::shared_ptr<TitleUpdateLog>& titleLog, std::int32_t streamId,
                         const std::string& serverLabel, const AdminAnswer& answer) {
    TitleLogLine line;
    if (titleLog) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        line = titleLog->report(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), serverLabel, answer);
    } else if (!answer.ok) {
        line = {2, refusalText(serverLabel, answer.message)};
    }
    if (line.level == 0) return;
    // Written after report() has let go of the mutex: a slow log channel never holds up other title threads.
    Poco::Logger& logger = Poco::Logger::get("vantorel.stream." + std::to_string(streamId));
    if (line.level == 1) {
        poco_information(logger, sanitizeForLog(line.text, kLoggedLineBytes));
    } else {
        poco_warning(logger, sanitizeForLog(line.text, kLoggedLineBytes));
    }
}

} // namespace vantorel
