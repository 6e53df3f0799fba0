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

StreamFailure TitleUpdateLog::outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

namespace {

StreamFailure outcomeOf(const AdminAnswer& answer) {
    if (answer.ok) {
        if (answer.answeredAfterSeconds <= 0) return {};
        return {"title_answered_late", FailureArgs().set("seconds", answer.answeredAfterSeconds)};
    }
    switch (answer.source) {
    case AdminAnswer::Source::NoAnswer: return {"title_no_answer"};
    case AdminAnswer::Source::Failed: return {"title_failed", FailureArgs().set("detail", answer.message)};
    default: return {"title_refused", FailureArgs().set("answer", answer.message)};
    }
}

} // namespace

void TitleUpdateLog::settingsChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_;
    outcome_ = {};
}

std::uint64_t TitleUpdateLog::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

TitleLogLine TitleUpdateLog::report(std::int64_t nowNs, const std::string& serverLabel, const AdminAnswer& answer,
                                    std::uint64_t settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings == kAnySettings || settings == settings_) outcome_ = outcomeOf(answer);
    if (serverLabel != serverLabel_) {
        // Another server: its history says nothing about this one. The time of the last line stays, it
        // only matters together with an identical text.
        serverLabel_ = serverLabel;
        acceptanceLogged_ = false;
        lastFailure_.clear();
        suppressed_ = 0;
        refusals_ = 0;
        lateLineTimeNs_ = 0;
        lateLogged_ = false;
        lateSuppressed_ = 0;
    }
    // An answer after the budget is the outcome all the same; the line says how long it took, and a server
    // that keeps answering late is a warning of its own (its titles reach listeners that much later).
    const bool late = answer.answeredAfterSeconds > 0;
    const std::string lateText = late ? ", answered after " + std::to_string(answer.answeredAfterSeconds) + " s" : "";
    if (!answer.ok) {
        ++refusals_;
        if (answer.message != lastFailure_ || nowNs - lastLineTimeNs_ >= kFailureRepeatNs) {
            std::string text = refusalText(serverLabel, answer.message);
            if (answer.message == lastFailure_ && suppressed_ > 0) {
                text += " (still; " + std::to_string(suppressed_) + " more since the last line)";
            }
            text += lateText;
            lastFailure_ = answer.message;
            lastLineTimeNs_ = nowNs;
            suppressed_ = 0;
            return {2, text};
        }
        ++suppressed_;
        return {};
    }
    const auto markLate = [&](std::string text) -> TitleLogLine {
        if (!late) return {1, std::move(text)};
        lateLogged_ = true;
        lateLineTimeNs_ = nowNs;
        lateSuppressed_ = 0;
        return {2, std::move(text) + lateText};
    };
    if (refusals_ > 0) {
        std::string text = serverLabel + " accepts the title updates again (" + answer.message + "; " +
                           std::to_string(refusals_) + " refused before)";
        suppressed_ = 0;
        refusals_ = 0;
        lastFailure_.clear();
        acceptanceLogged_ = true;
        return markLate(std::move(text));
    }
    if (!acceptanceLogged_) {
        acceptanceLogged_ = true;
        return markLate(serverLabel + " accepted the title update (" + answer.message + ")");
    }
    if (!late) return {};
    if (lateLogged_ && nowNs - lateLineTimeNs_ < kFailureRepeatNs) {
        ++lateSuppressed_;
        return {};
    }
    std::string text = serverLabel + " accepted the title update (" + answer.message + ")" + lateText;
    if (lateSuppressed_ > 0) text += " (still; " + std::to_string(lateSuppressed_) + " more late since the last line)";
    lateLogged_ = true;
    lateLineTimeNs_ = nowNs;
    lateSuppressed_ = 0;
    return {2, text};
}

void TitleUpdateLog::log(const std::shared_ptr<TitleUpdateLog>& titleLog, std::int32_t streamId,
                         const std::string& serverLabel, const AdminAnswer& answer, std::uint64_t settings) {
    TitleLogLine line;
    if (titleLog) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        line = titleLog->report(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), serverLabel, answer,
                                 settings);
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
