#include "persistence/CfgWriter.h"

#include "core/LogSanitizer.h"
#include "persistence/CfgText.h"
#include "persistence/StorageFailure.h"
#include "persistence/UnstoredChanges.h"

#include "core/ThreadGuard.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace vantorel {

namespace {

// A value is cut to this many bytes in its log line (a folder may be long, a line should not be).
constexpr std::size_t kLoggedValueBytes = 256;
// A key in a failure line: the service's own keys are short.
constexpr std::size_t kLoggedKeyBytes = 128;

// The file's path and the library's complaints about it: each stays on its one log line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

constexpr auto kWriteDelay = std::chrono::milliseconds(300);

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// One line of the file with the line end that closed it ("\n", "\r\n", a lone "\r", or none for a last
// line without one): the reader takes each of them as a line end, and a rewrite gives every line back
// the end it had.
struct Line {
    std::string text;
    std::string end;
};

std::vector<Line> splitLines(const std::string& content) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < content.size()) {
        const std::size_t at = content.find_first_of("\r\n", begin);
        if (at == std::string::npos) {
            lines.push_back({content.substr(begin), std::string()});
            break;
        }
        const bool crlf = content[at] == '\r' && at + 1 < content.size() && content[at + 1] == '\n';
        lines.push_back({content.substr(begin, at - begin), crlf ? std::string("\r\n") : std::string(1, content[at])});
        begin = at + lines.back().end.size();
    }
    return lines;
}

std::string joinedKeys(const CfgWriter::Keys& keys) {
    std::string text;
    for (const auto& entry : keys) text += (text.empty() ? "" : ", ") + sanitizeForLog(entry.first, kLoggedKeyBytes);
    return text;
}

using Priority = Poco::Message::Priority;

// What one rewrite did: the lines to log on the way (a missing file, one moved aside), and, when the file
// was not replaced, the error line and its cause in short.
struct Rewrite {
    bool written = false;
    std::string target; // the file that was (or was to be) replaced: the path, or where its link leads
    std::vector<std::pair<Priority, std::string>> notes;
    std::string failure;
    StorageFailure reason;
};

void log(Poco::Logger& logger, Priority priority, const std::string& text) {
    if (priority <= Poco::Message::PRIO_ERROR) {
        poco_error(logger, text);
    } else if (priority == Poco::Message::PRIO_WARNING) {
        poco_warning(logger, text);
    } else {
        poco_information(logger, text);
    }
}

void logWritten(Poco::Logger& logger, const Rewrite& done, const CfgWriter::Keys& keys) {
    if (!logger.information()) return;
    for (const auto& [key, value] : keys) {
        // Values are an operator's free text (device names, folders): one line each, whatever they hold.
        poco_information(logger, "cfg: " + key + " = '" + sanitizeForLog(value, kLoggedValueBytes) +
                                     "'  (persisted to " + shown(done.target) + ")");
    }
}

Rewrite rewrite(const std::string& path, const CfgWriter::Keys& keys) {
    Rewrite done;
    done.target = path;
    // Through a symbolic link to the file it leads to: the reader follows the link too, so that is the
    // file the next start reads, and the operator who keeps the configuration elsewhere keeps it there.
    try {
        done.target = platform::saveTarget(path);
    } catch (const Poco::Exception& e) {
        done.failure = "setKey: cannot follow the link '" + shown(path) + "': " + shown(e.displayText());
        done.reason = storageFailureOf(e);
        return done;
    }
    const std::string& file = done.target;

    std::vector<Line> lines;
    // A file that exists but cannot be read (left owned by another user, an I/O error, a folder or a pipe in
    // its place) says nothing about what it holds: it is neither rewritten from what little was read nor
    // replaced by the pending keys alone, nor moved. The keys wait, as on a full disk, and are written once
    // it can be read again.
    std::string content;
    bool missing = false;
    try {
        if (platform::existsAndIsNotRegularFile(file)) throw Poco::OpenFileException(file, "not a regular file");
        content = platform::readStoredFile(file);
    } catch (const Poco::FileNotFoundException&) {
        missing = true;
    } catch (const Poco::Exception& e) {
        // A file where a folder on the way should be: nothing of the operator's is there either.
        if (e.code() != ENOTDIR) {
            done.failure = "setKey: cannot read '" + shown(file) + "' (" + shown(e.displayText()) +
                           ") -- it is kept as it is and not written over";
            done.reason = storageFailureOf(e);
            return done;
        }
        missing = true;
    }
    // A byte order mark in front of the first line is no part of its key: the file keeps it, ahead of the
    // lines as they are rewritten.
    const std::string byteOrderMark = content.substr(0, cfgByteOrderMarkLength(content));
    if (missing) {
        done.notes.emplace_back(Poco::Message::PRIO_WARNING, "setKey: '" + shown(file) + "' missing \xE2\x80\x94 creating fresh");
    } else {
        lines = splitLines(content.substr(byteOrderMark.size()));
    }

    // Which lines go on a value from the line before: they are no key lines of their own.
    std::vector<bool> continuation(lines.size(), false);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        continuation[i] =
            continuation[i - 1] ? cfgValueGoesOn(lines[i - 1].text) : cfgLineContinues(lines[i - 1].text);
    }

    // The reader takes the last line of a key, so that is the line a new value goes into.
    std::map<std::string, std::size_t> lineOfKey;
    std::map<std::size_t, std::string> prefixOfLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (continuation[i]) continue;
        for (const auto& entry : keys) {
            std::string prefix;
            if (!CfgWriter::lineMatchesKey(lines[i].text, entry.first, prefix)) continue;
            lineOfKey[entry.first] = i;
            prefixOfLine[i] = prefix;
            break;
        }
    }
    std::vector<bool> dropped(lines.size(), false);
    for (const auto& [key, at] : lineOfKey) {
        // The old value's own continuation lines go with it (left behind they would read as keys); the
        // new line ends as the old value's last line did.
        std::size_t last = at;
        for (std::size_t next = at + 1; next < lines.size() && continuation[next]; ++next) {
            dropped[next] = true;
            last = next;
        }
        lines[at].text = prefixOfLine[at] + " " + escapeCfgValue(keys.at(key));
        lines[at].end = lines[last].end;
    }
    std::vector<Line> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!dropped[i]) kept.push_back(std::move(lines[i]));
    lines = std::move(kept);

    // Appended lines end as the file's lines do (its last line end; a line feed in a file without one).
    std::string lineEnd = "\n";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!line->end.empty()) {
            lineEnd = line->end;
            break;
        }
    }
    // A last line that goes on into the next would swallow the first appended key: an empty line ends it.
    bool lastGoesOn = false;
    for (const Line& line : lines) lastGoesOn = lastGoesOn ? cfgValueGoesOn(line.text) : cfgLineContinues(line.text);
    // A file without a line end after its last line keeps ending without one: an appended last line takes
    // that place, and the old last line gets a line end.
    const bool endsOpen = !lines.empty() && lines.back().end.empty();
    bool appended = false;
    for (const auto& [key, value] : keys) {
        if (lineOfKey.count(key)) continue;
        if (!appended && !lines.empty() && lines.back().end.empty()) lines.back().end = lineEnd;
        if (!appended && lastGoesOn) lines.push_back({std::string(), lineEnd});
        appended = true;
        lines.push_back({key + " = " + escapeCfgValue(value), lineEnd});
    }
    if (appended && endsOpen) lines.back().end.clear();

    std::string text = byteOrderMark;
    for (const Line& line : lines) text += line.text + line.end;

    // The new content is on the disk before it replaces the file, and the folder after, so a power cut
    // leaves the old or the new configuration, never an empty file. It is the file it replaces in all but
    // the keys: the same permissions, owner and group (a new file gets the process's defaults).
    const std::string temporary = file + ".tmp";
    bool opened = false;
    try {
        if (const std::optional<platform::FileAttributes> attributes = platform::fileAttributes(file)) {
            platform::writeSyncedFile(temporary, text, *attributes, &opened);
        } else {
            platform::writeSyncedFile(temporary, text, platform::FileAccess::Default, &opened);
        }
    } catch (const Poco::Exception& e) {
        done.failure = opened ? "setKey: write to '" + shown(temporary) + "' failed (" + shown(e.displayText()) + ")"
                              : "setKey: cannot open temp '" + shown(temporary) + "' for write (" +
                                    shown(e.displayText()) + ")";
        done.reason = storageFailureOf(e);
        return done;
    }

    try {
        platform::renameSynced(temporary, file);
    } catch (const Poco::Exception& e) {
        done.failure = "setKey: rename failed: " + shown(e.displayText());
        done.reason = storageFailureOf(e);
        // The old file is still in place; the copy that could not replace it goes.
        platform::removeTemporary(temporary);
        return done;
    }
    done.written = true;
    return done;
}

} // namespace

CfgWriter& CfgWriter::instance() {
    static CfgWriter writer;
    return writer;
}

CfgWriter::CfgWriter() {
    // Made first, so that it is gone only after the process-wide writer, whose last writes report into it.
    UnstoredChanges::instance();
    workerThread = std::thread([this] { runGuarded("cfg writer", [this] { worker(); }); });
}

CfgWriter::~CfgWriter() {
    {
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (workerThread.joinable()) workerThread.join();
    flush();
}

bool CfgWriter::setKey(const std::string& path, const std::string& key, const std::string& value) {
    if (path.empty() || key.empty() || hasLineBreak(key) || hasLineBreak(value)) return false;
    {
        std::lock_guard lock(mutex);
        pending[path][key] = value;
        deadline = std::chrono::steady_clock::now() + kWriteDelay;
    }
    wake.notify_one();
    return true;
}

void CfgWriter::flush() { takeAndApply(false); }

void CfgWriter::finish(const std::string& occasion) { takeAndApply(false, occasion.empty() ? "the stop" : occasion); }

void CfgWriter::setRetryDelayForTesting(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    retryDelay = delay;
}

void CfgWriter::putBack(const std::string& path, const Keys& keys) {
    {
        std::lock_guard lock(mutex);
        Keys& queued = pending[path];
        const bool newerRequest = !queued.empty();
        for (const auto& entry : keys) queued.try_emplace(entry.first, entry.second);
        // A newer request of the file carries these keys with it; without one they wait for the retry.
        const auto retryAt = std::chrono::steady_clock::now() + retryDelay;
        if (!newerRequest && deadline < retryAt) deadline = retryAt;
    }
    wake.notify_one();
}

void CfgWriter::takeAndApply(bool retrying, const std::string& lostAt) {
    Poco::Logger& logger = Poco::Logger::get("vantorel.cfg");
    UnstoredChanges& unstored = UnstoredChanges::instance();
    // Recorded in the order of the writes, under the apply lock; announced after it is given up, since the
    // listener sends to browsers, which may take a while.
    bool announce = false;
    {
        std::lock_guard applyLock(applyMutex);
        Batch batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(pending);
        }
        if (batch.empty()) return;
        // Whatever ends this step early, what it took and did not write goes back into the queue.
        struct PutBackRest {
            CfgWriter& writer;
            Batch& rest;
            ~PutBackRest() {
                for (const auto& [path, keys] : rest) writer.putBack(path, keys);
            }
        } putBackRest{*this, batch};
        if (batchHook) batchHook();
        while (!batch.empty()) {
            const auto entry = batch.begin();
            const std::string path = entry->first;
            const Keys keys = entry->second;
            const Rewrite done = rewrite(path, keys);
            batch.erase(entry);
            auto failed = failures.find(path);
            if (done.written) {
                for (const auto& [priority, text] : done.notes) log(logger, priority, text);
                if (failed != failures.end()) {
                    poco_information(logger, "setKey: '" + shown(done.target) + "' written after " +
                                                 std::to_string(failed->second.attempts) + " failed attempt(s)");
                    failures.erase(failed);
                }
                announce = unstored.stored(path) || announce;
                logWritten(logger, done, keys);
                continue;
            }
            if (!lostAt.empty()) {
                // The run ends now: what could not be written is lost, and said so once.
                for (const auto& [priority, text] : done.notes) log(logger, priority, text);
                poco_error(logger, done.failure + " -- lost at " + lostAt + ": " + joinedKeys(keys));
                if (failed != failures.end()) failures.erase(failed);
                announce = unstored.stored(path) || announce;
                continue;
            }
            putBack(path, keys);
            const std::string line = done.failure + " -- not stored yet: " + joinedKeys(keys);
            if (failed == failures.end()) failed = failures.emplace(path, Failures{}).first;
            ++failed->second.attempts;
            // A disk that stays full would repeat the same lines every few seconds: the writer's own attempts
            // log them again only when something differs (the keys, the cause); a flush (a stop, a restart)
            // always does.
            if (!retrying || line != failed->second.lastLogged) {
                for (const auto& [priority, text] : done.notes) log(logger, priority, text);
                poco_error(logger, line);
                failed->second.lastLogged = line;
            }
            std::vector<std::string> items;
            for (const auto& entry : keys) items.push_back(entry.first);
            announce = unstored.notStored(path, std::move(items), done.reason.text, done.reason.code) || announce;
        }
    }
    if (announce) unstored.announce();
}

void CfgWriter::setBatchHookForTesting(std::function<void()> hook) {
    std::lock_guard applyLock(applyMutex);
    batchHook = std::move(hook);
}

void CfgWriter::worker() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopRequested || !pending.empty(); });
        if (stopRequested && pending.empty()) return;
        if (!stopRequested && std::chrono::steady_clock::now() < deadline) {
            // Every request pushes the deadline on, so a burst is written once, after its last request.
            wake.wait_until(lock, deadline);
            continue;
        }
        const bool stopping = stopRequested;
        // The apply lock comes first in the lock order, so the queue lock is given up to take it; a flush
        // may empty the queue meanwhile, which leaves nothing to write.
        lock.unlock();
        takeAndApply(!stopping);
        // At a stop this was the writer's last attempt: keys a full disk still refuses would otherwise be
        // tried again at once, for ever. The final flush tries them once more.
        if (stopping) return;
        lock.lock();
    }
}

bool CfgWriter::lineMatchesKey(const std::string& line, const std::string& key, std::string& prefix) {
    // The blanks the reader drops around keys.
    static constexpr const char* kBlanks = " \t\f\v";
    const std::size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string::npos) return false;
    const char first = line[start];
    if (first == '#' || first == '!' || first == ';') return false;

    const std::size_t equals = line.find_first_of("=:");
    if (equals == std::string::npos) return false;

    std::string name = line.substr(0, equals);
    const std::size_t nameStart = name.find_first_not_of(kBlanks);
    if (nameStart == std::string::npos) return false;
    const std::size_t nameEnd = name.find_last_not_of(" \t\f\v\r\n");
    name = name.substr(nameStart, nameEnd - nameStart + 1);
    if (name != key) return false;

    prefix = line.substr(0, equals + 1);
    return true;
}

bool CfgWriter::apply(const std::string& path, const Keys& keys) {
    if (path.empty() || keys.empty()) return false;
    Poco::Logger& logger = Poco::Logger::get("vantorel.cfg");
    const Rewrite done = rewrite(path, keys);
    for (const auto& [priority, text] : done.notes) log(logger, priority, text);
    if (!done.written) {
        poco_error(logger, done.failure + " -- not stored yet: " + joinedKeys(keys));
        return false;
    }
    logWritten(logger, done, keys);
    return true;
}

bool cfgSetKey(const std::string& path, const std::string& key, const std::string& value) {
    return CfgWriter::instance().setKey(path, key, value);
}

} // namespace vantorel
