#include "service/LoggingSetup.h"

#include "core/LogSanitizer.h"
#include "service/ArchivingFileChannel.h"
#include "service/GuardedLogFile.h"
#include "service/SourceFormatter.h"
#include "platform/files/DurableFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/SplitterChannel.h>
#include <Poco/String.h>

#include <mutex>

namespace vantorel {

namespace {

std::string displayText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

// The file's name and the level come from vantorel.cfg, and a failure's text quotes them: whatever
// they hold, each line stays one line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

// The guard of the log file installed last; the loggers hold it as long as it is installed.
std::mutex installedGuardMutex;
Poco::AutoPtr<GuardedLogFile> installedGuard;

} // namespace

void reportDroppedLogLines() {
    Poco::AutoPtr<GuardedLogFile> guard;
    {
        std::lock_guard<std::mutex> lock(installedGuardMutex);
        guard = installedGuard;
    }
    if (guard) guard->reportDropped();
}

std::string setupLogging(const ServiceConfig& config, const std::string& rootDir) {
    Poco::Logger& log = Poco::Logger::get("vantorel.app");

    std::string value = Poco::trim(config.loggingFile);
    const std::string lower = Poco::toLower(value);
    if (lower == "none" || lower == "off" || lower == "-") {
        poco_information(log, "logging.file = '" + shown(config.loggingFile) + "': no log file, console only");
        return {};
    }
    if (value.empty()) value = "logs/vantorel.log";

    std::string logPath;
    Poco::Path parsed;
    if (parsed.tryParse(value) && parsed.isAbsolute()) {
        logPath = parsed.toString();
    } else {
        logPath = rootDir + "/" + value;
    }

    // A device or a pipe under that name would be renamed by rotation and compressed without end, and a
    // pipe without a reader blocks the open for good: only a regular file (or none yet) is a log file.
    if (platform::existsAndIsNotRegularFile(logPath)) {
        poco_warning(log, "log file '" + shown(logPath) + "' exists and is not a regular file -- console only");
        return {};
    }

    // A folder that cannot be made or a file that cannot be opened now (a log folder not writable yet) is no
    // reason to run without a log file: the guard below drops and counts lines until it can be opened, and
    // the first line it takes then says what it lacks.
    try {
        const std::string parent = Poco::Path(logPath).parent().toString();
        if (!parent.empty()) Poco::File(parent).createDirectories();
    } catch (const std::exception& e) {
        poco_error(log, "cannot create log directory for '" + shown(logPath) + "': " + shown(displayText(e)) +
                            " -- the log file is opened once it can be");
    }

    Poco::AutoPtr<ArchivingFileChannel> fileChannel;
    try {
        // Compression and purging are the channel's own worker's, one after the other (see there).
        fileChannel = new ArchivingFileChannel(logPath, config.loggingCompress, config.loggingPurgeCount);
        fileChannel->setProperty(Poco::FileChannel::PROP_ROTATION, config.loggingRotation);
        fileChannel->setProperty(Poco::FileChannel::PROP_ARCHIVE, config.loggingArchive);
        // Every line reaches the disk at once, so a crash loses nothing.
        fileChannel->setProperty(Poco::FileChannel::PROP_FLUSH, "true");
    } catch (const std::exception& e) {
        poco_error(log, "cannot open log file '" + shown(logPath) + "': " + shown(displayText(e)));
        return {};
    }
    try {
        fileChannel->open();
    } catch (const std::exception& e) {
        poco_error(log, "cannot open log file '" + shown(logPath) + "': " + shown(displayText(e)) +
                            " -- it is opened once it can be");
    }

    // The console keeps its place in front of the file, and hears about lines the file could not take.
    Poco::Channel::Ptr console = Poco::Logger::root().getChannel();
    Poco::AutoPtr<Poco::FormattingChannel> formatting;
    try {
        Poco::AutoPtr<SourceFormatter> formatter(new SourceFormatter);
        Poco::AutoPtr<GuardedLogFile> guarded(new GuardedLogFile(fileChannel, logPath, console, {}, formatter));
        formatting = new Poco::FormattingChannel(formatter, guarded);
        std::lock_guard<std::mutex> lock(installedGuardMutex);
        installedGuard = guarded;
    } catch (const std::exception& e) {
        poco_error(log, "cannot build log formatter: " + displayText(e));
        return {};
    }

    try {
        Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
        if (console) splitter->addChannel(console);
        splitter->addChannel(formatting);
        Poco::Logger::setChannel("", splitter);
    } catch (const std::exception& e) {
        poco_error(log, "cannot install log channel: " + displayText(e));
        return {};
    }

    try {
        Poco::Logger::setLevel("", Poco::Logger::parseLevel(config.loggingLevel));
    } catch (const std::exception& e) {
        poco_warning(log, "logging.level '" + shown(config.loggingLevel) + "' not understood: " +
                              shown(displayText(e)));
    }
    return logPath;
}

} // namespace vantorel
