#include "service/GuardedLogFile.h"

#include <Poco/File.h>

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Message.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel {

namespace {

constexpr auto kReportInterval = std::chrono::minutes(1);

// The log file's name comes from vantorel.cfg: whatever it holds, a report stays one line.
std::string shown(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }

// Whether the file's last byte is other than a line end (a line cut short).
bool endsMidLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (::pread(fd, &last, 1, info.st_size - 1) != 1) last = '\n';
    }
    ::close(fd);
    return last != '\n';
}

} // namespace

GuardedLogFile::GuardedLogFile(Poco::Channel::Ptr file, std::string path, Poco::Channel::Ptr console, Clock clock,
                               Poco::Formatter::Ptr formatter)
    : file_(std::move(file)), path_(std::move(path)), console_(std::move(console)), clock_(std::move(clock)),
      formatter_(std::move(formatter)) {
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
    // The file may take lines again by now without another line having come to say so.
    if (missingInFile_ > 0 && !abandoned_) {
        try {
            writeLostLinesNote();
            missingInFile_ = 0;
        } catch (...) {
        }
    }
    // The console heard every line and was told of the drops (reportDropped tells the rest before the
    // stop's last line): nothing more is said on it after that line.
    try {
        file_->close();
    } catch (...) {
    }
}

void GuardedLogFile::makeFolder() {
    const std::size_t slash = path_.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path_.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return;
    // A failure is the line's own: the file cannot be opened then, and the line is counted as dropped.
    Poco::File(folder).createDirectories();
}

void GuardedLogFile::reportDropped() {
    Poco::FastMutex::ScopedLock lock(mutex_);
    if (droppedUnreported_ == 0) return;
    report("log file '" + shown(path_) + "': " + std::to_string(droppedUnreported_) + " lines could not be written" +
           (reportDue_ ? " since the last report" : ""));
    droppedUnreported_ = 0;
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
            // A folder that could not be made at the start (not writable yet) is made once it can be.
            if (missingInFile_ > 0) makeFolder();
            // The hole comes first: the line that follows it shows where it ends.
            if (missingInFile_ > 0) {
                writeLostLinesNote();
                missingInFile_ = 0;
            }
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
        if (missingInFile_++ == 0) firstMissing_ = message.getTime();
        lastMissing_ = message.getTime();
        missingReason_ = reason;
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

void GuardedLogFile::writeLostLinesNote() {
    const auto when = [](const Poco::Timestamp& time) {
        return Poco::DateTimeFormatter::format(Poco::LocalDateTime(time), "%Y-%m-%d %H:%M:%S.%i");
    };
    const std::string text = std::to_string(missingInFile_) + " line(s) could not be written to this file between " +
                             when(firstMissing_) + " and " + when(lastMissing_) + " (" +
                             sanitizeForLog(missingReason_, kLoggedPathBytes) +
                             ") -- they reached the console only";
    const Poco::Message note("vantorel.app", text, Poco::Message::PRIO_WARNING);
    std::string formatted = text;
    if (formatter_) {
        formatted.clear();
        formatter_->format(note, formatted);
    }
    // A line the disk took only in part ends where the disk filled: the note starts a line of its own.
    if (endsMidLine(path_)) formatted.insert(0, "\n");
    file_->log(Poco::Message(note, formatted));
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
