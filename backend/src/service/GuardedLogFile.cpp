#include "service/GuardedLogFile.h"

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

namespace vantorel {

namespace {

constexpr auto kReportInterval = std::chrono::minutes(1);

// The log file's name comes from vantorel.cfg: whatever it holds, a report stays one line.
std::string shown(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }

} // namespace

GuardedLogFile::GuardedLogFile(Poco::Channel::Ptr file, std::string path, Poco::Channel::Ptr console, Clock clock)
    : file_(std::move(file)), path_(std::move(path)), console_(std::move(console)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

GuardedLogFile::~GuardedLogFile() {
    try {
        close();
    } catch (...) {
    }
}

void GuardedLogFile::open() {
    Poco::FastMutex::ScopedLock lock(mutex_);
    if (abandoned_) return;
    try {
        file_->open();
    } catch (...) {
        // The next line tries again and is counted when it cannot be written.
    }
}

void GuardedLogFile::close() {
    Poco::FastMutex::ScopedLock lock(mutex_);
    if (droppedUnreported_ > 0) {
        report("log file '" + shown(path_) + "': " + std::to_string(droppedUnreported_) +
               " lines could not be written");
        droppedUnreported_ = 0;
    }
    try {
        file_->close();
    } catch (...) {
    }
}

void GuardedLogFile::log(const Poco::Message& message) {
    Poco::FastMutex::ScopedLock lock(mutex_);
    const auto now = clock_();

    if (!abandoned_ && platform::existsAndIsNotRegularFile(path_)) {
        abandoned_ = true;
        try {
            file_->close();
        } catch (...) {
        }
        report("log file '" + shown(path_) + "' is no longer a regular file -- file logging stopped, console only");
    }

    bool written = false;
    std::string reason = "file logging stopped";
    if (!abandoned_) {
        try {
            file_->log(message);
            written = true;
        } catch (const Poco::Exception& e) {
            reason = e.displayText();
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unknown error";
        }
    }

    if (!written) {
        ++droppedTotal_;
        ++droppedUnreported_;
        if (!abandoned_) {
            // The failed stream stays failed: closing it makes the next line open the file afresh.
            try {
                file_->close();
            } catch (...) {
            }
        }
        if (!reportDue_) {
            // The first drop is told at once; later ones are summed up once a minute.
            report("log file '" + shown(path_) + "': a line could not be written (" + reason +
                   ") -- lines are dropped and counted until it can be written again");
            droppedUnreported_ = 0;
            reportDue_ = true;
            lastReport_ = now;
            return;
        }
    }
    if (reportDue_ && now - lastReport_ >= kReportInterval) {
        const std::uint64_t count = droppedUnreported_;
        if (count > 0) {
            report("log file '" + shown(path_) + "': " + std::to_string(count) +
                   " lines could not be written in the last minute");
        }
        droppedUnreported_ = 0;
        lastReport_ = now;
        // A minute without drops ends the episode: the next drop is told at once again.
        reportDue_ = count > 0;
    }
}

std::uint64_t GuardedLogFile::droppedLines() const {
    Poco::FastMutex::ScopedLock lock(mutex_);
    return droppedTotal_;
}

// The caller holds mutex_. The console has its own failures to keep to itself.
void GuardedLogFile::report(const std::string& text) {
    if (!console_) return;
    try {
        console_->log(Poco::Message("vantorel.app", text, Poco::Message::PRIO_WARNING));
    } catch (...) {
    }
}

} // namespace vantorel
