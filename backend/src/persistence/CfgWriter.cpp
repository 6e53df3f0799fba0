#include "persistence/CfgWriter.h"

#include "core/LogSanitizer.h"
#include "persistence/CfgText.h"

#include "core/ThreadGuard.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace vantorel {

namespace {

// A value is cut to this many bytes in its log line (a folder may be long, a line should not be).
constexpr std::size_t kLoggedValueBytes = 256;

// The file's path and the library's complaints about it: each stays on its one log line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }


constexpr auto kWriteDelay = std::chrono::milliseconds(300);

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

} // namespace

CfgWriter& CfgWriter::instance() {
    static CfgWriter writer;
    return writer;
}

CfgWriter::CfgWriter() {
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

void CfgWriter::flush() { takeAndApply(); }

void CfgWriter::takeAndApply() {
    std::lock_guard applyLock(applyMutex);
    Batch batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(pending);
    }
    if (batch.empty()) return;
    if (batchHook) batchHook();
    for (const auto& [path, keys] : batch) apply(path, keys);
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
        // The apply lock comes first in the lock order, so the queue lock is given up to take it; a flush
        // may empty the queue meanwhile, which leaves nothing to write.
        lock.unlock();
        takeAndApply();
        lock.lock();
    }
}

bool CfgWriter::lineMatchesKey(const std::string& line, const std::string& key, std::string& prefix) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    const char first = line[start];
    if (first == '#' || first == '!' || first == ';') return false;

    const std::size_t equals = line.find_first_of("=:");
    if (equals == std::string::npos) return false;

    std::string name = line.substr(0, equals);
    const std::size_t nameStart = name.find_first_not_of(" \t");
    if (nameStart == std::string::npos) return false;
    const std::size_t nameEnd = name.find_last_not_of(" \t\r\n");
    name = name.substr(nameStart, nameEnd - nameStart + 1);
    if (name != key) return false;

    prefix = line.substr(0, equals + 1);
    return true;
}

bool CfgWriter::apply(const std::string& path, const Keys& keys) {
    if (path.empty() || keys.empty()) return false;
    Poco::Logger& logger = Poco::Logger::get("vantorel.cfg");

    std::vector<std::string> lines;
    bool endsWithLineFeed = true;
    // A file that exists but cannot be read (a folder, a pipe, an I/O error) must neither be rewritten
    // from what little was read nor replaced by the pending keys alone: it is moved aside first, so the
    // operator's configuration survives in the copy.
    std::string content;
    bool unreadable = platform::existsAndIsNotRegularFile(path);
    bool missing = false;
    if (!unreadable) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            missing = !Poco::File(path).exists();
            unreadable = !missing;
        } else {
            try {
                content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::exception&) {
                unreadable = true;
            }
            if (in.bad()) unreadable = true;
        }
    }
    if (missing) {
        poco_warning(logger, "setKey: '" + shown(path) + "' missing \xE2\x80\x94 creating fresh");
    } else if (unreadable) {
        try {
            const std::string copy = platform::moveAside(path);
            poco_error(logger, "setKey: cannot read '" + shown(path) + "' -- moved it aside to '" + shown(copy) +
                                   "' and writing a fresh file");
        } catch (const Poco::Exception& e) {
            poco_error(logger, "setKey: cannot read '" + shown(path) + "' and cannot move it aside: " +
                                   shown(e.displayText()));
            return false;
        }
        content.clear();
    } else {
        endsWithLineFeed = content.empty() || content.back() == '\n';
        std::size_t begin = 0;
        while (begin < content.size()) {
            std::size_t end = content.find('\n', begin);
            if (end == std::string::npos) end = content.size();
            std::string line = content.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            begin = end + 1;
        }
    }

    // Which lines go on a value from the line before: they are no key lines of their own.
    std::vector<bool> continuation(lines.size(), false);
    for (std::size_t i = 1; i < lines.size(); ++i)
        continuation[i] = continuation[i - 1] ? cfgValueGoesOn(lines[i - 1]) : cfgLineContinues(lines[i - 1]);

    // The reader takes the last line of a key, so that is the line a new value goes into.
    std::map<std::string, std::size_t> lineOfKey;
    std::map<std::size_t, std::string> prefixOfLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (continuation[i]) continue;
        for (const auto& entry : keys) {
            std::string prefix;
            if (!lineMatchesKey(lines[i], entry.first, prefix)) continue;
            lineOfKey[entry.first] = i;
            prefixOfLine[i] = prefix;
            break;
        }
    }
    std::vector<bool> dropped(lines.size(), false);
    for (const auto& [key, at] : lineOfKey) {
        // The old value's own continuation lines go with it; left behind they would read as keys.
        for (std::size_t next = at + 1; next < lines.size() && continuation[next]; ++next) dropped[next] = true;
        lines[at] = prefixOfLine[at] + " " + escapeCfgValue(keys.at(key));
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!dropped[i]) kept.push_back(std::move(lines[i]));
    lines = std::move(kept);
    // A last line that goes on into the next would swallow the first appended key: an empty line ends it.
    bool lastGoesOn = false;
    for (const std::string& line : lines) lastGoesOn = lastGoesOn ? cfgValueGoesOn(line) : cfgLineContinues(line);
    bool appended = false;
    for (const auto& [key, value] : keys) {
        if (lineOfKey.count(key)) continue;
        if (!appended && lastGoesOn) lines.emplace_back();
        appended = true;
        lines.push_back(key + " = " + escapeCfgValue(value));
    }

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || endsWithLineFeed) text += '\n';
    }

    // The new content is on the disk before it replaces the file, and the folder after, so a power cut
    // leaves the old or the new configuration, never an empty file.
    const std::string temporary = path + ".tmp";
    bool opened = false;
    try {
        platform::writeSyncedFile(temporary, text, platform::FileAccess::Default, &opened);
    } catch (const Poco::Exception&) {
        if (opened) {
            poco_error(logger, "setKey: write to '" + shown(temporary) + "' failed");
        } else {
            poco_error(logger, "setKey: cannot open temp '" + shown(temporary) + "' for write");
        }
        return false;
    }

    try {
        platform::renameSynced(temporary, path);
    } catch (const Poco::Exception& e) {
        poco_error(logger, "setKey: rename failed: " + shown(e.displayText()));
        try {
            if (Poco::File(temporary).exists()) Poco::File(temporary).remove();
        } catch (...) {
            // The old file is still in place; a stale temporary copy is overwritten by the next rewrite.
        }
        return false;
    }

    for (const auto& [key, value] : keys) {
        if (logger.information()) {
            // Values are an operator's free text (device names, folders): one line each, whatever they hold.
            poco_information(logger, "cfg: " + key + " = '" + sanitizeForLog(value, kLoggedValueBytes) +
                                         "'  (persisted to " + shown(path) + ")");
        }
    }
    return true;
}

bool cfgSetKey(const std::string& path, const std::string& key, const std::string& value) {
    return CfgWriter::instance().setKey(path, key, value);
}

} // namespace vantorel
