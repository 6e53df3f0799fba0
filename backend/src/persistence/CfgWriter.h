#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel {

// Writes changed keys back into "vantorel.cfg" behind the caller's back: requests are collected per file
// and key, and the "cfg writer" thread rewrites each file 300 ms after the last request, changing only the
// lines of those keys: every other line, comment, line end (a lone carriage return, which the reader takes
// as a line end, included) and the order of the file stay as they were. The new content replaces the old
// file through a temporary copy that is on the disk before the rename and has the old file's permissions,
// owner and group; a symbolic link is written through, so the file it leads to gets the change and the
// link stays. A file that exists but cannot be read is moved aside to "<name>.bad-<time>" first, never
// rewritten from the pending keys alone. Values are written in the escaped form of CfgText.h, so that the
// service's reader gives them back exactly as they were given.
//
// A rewrite that fails (a full disk) loses nothing: its keys stay queued, a newer request for a key
// winning, and are written with the next request of that file or after the retry delay, whichever comes
// first, and by every flush. Until then UnstoredChanges names them.
class CfgWriter {
public:
    using Keys = std::map<std::string, std::string>;

    // The process-wide writer, created (and its thread started) on first use; throws std::system_error
    // to that first caller when the thread cannot be started.
    static CfgWriter& instance();

    // The service uses instance(); a separate writer exists only where tests need one of their own.
    CfgWriter();
    // Lets the thread write what is pending, joins it, then flushes once more.
    ~CfgWriter();

    CfgWriter(const CfgWriter&) = delete;
    CfgWriter& operator=(const CfgWriter&) = delete;

    // Queues one key for one file; the latest value of a key wins. False, with nothing queued, for an
    // empty path or key or a carriage return or line feed in the key or the value. Never touches the file.
    bool setKey(const std::string& path, const std::string& key, const std::string& value);

    // Writes everything pending now, on the calling thread. Keys it cannot write stay queued.
    void flush();
    // The last write of the run (`occasion`: "the stop", "the restart in place"): writes everything
    // pending now; keys it cannot write are named once as lost at that occasion (never as "not stored
    // yet") and given up, so that no later flush names them again. The writer stays usable.
    void finish(const std::string& occasion);

    // Rewrites one file with the given keys (messages on "vantorel.cfg"); true when it was replaced.
    static bool apply(const std::string& path, const Keys& keys);

    // How long after a failed rewrite its keys are written again when no request comes first.
    static constexpr std::chrono::seconds kRetryDelay{5};
    void setRetryDelayForTesting(std::chrono::milliseconds delay);

    // True when `line` assigns `key` with "=" or ":" (whichever comes first, as the reader takes it);
    // `prefix` then holds the line up to and including that separator.
    static bool lineMatchesKey(const std::string& line, const std::string& key, std::string& prefix);

    // Test seam: runs after a batch was taken out of the queue and before it is written, on the thread
    // that writes it, with the apply lock held. An exception from it leaves that thread's writing step.
    void setBatchHookForTesting(std::function<void()> hook);

private:
    using Batch = std::map<std::string, Keys>;

    void worker();
    // Takes everything pending and writes it, file by file in path order; what cannot be written goes back
    // into the queue, or, with `lostAt` given (finish), is named as lost at it and dropped. `retrying`: the
    // writer's own attempt, whose failure is logged only when it differs from the last one logged for that
    // file.
    void takeAndApply(bool retrying, const std::string& lostAt = {});
    // Queues the keys of a failed rewrite again behind any newer request for them.
    void putBack(const std::string& path, const Keys& keys);

    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::milliseconds retryDelay{kRetryDelay};
    Batch pending;

    // The failures of each file since its last rewrite: the last line logged, and how many attempts failed.
    struct Failures {
        std::string lastLogged;
        int attempts = 0;
    };
    std::map<std::string, Failures> failures; // guarded by applyMutex

    // Held from taking a batch until it is written, so that a batch taken later (a flush racing the
    // worker) never reaches the file before an earlier one: the newest value is always the one left.
    // Lock order: applyMutex -> mutex.
    std::mutex applyMutex;
    std::function<void()> batchHook; // guarded by applyMutex

    std::thread workerThread;
};

// CfgWriter::instance().setKey(path, key, value).
bool cfgSetKey(const std::string& path, const std::string& key, const std::string& value);

} // namespace vantorel
