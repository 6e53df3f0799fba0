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
// and key, and the "cfg writer" thread rewrites each file 300 ms after the last request, keeping every
// other line, comment and the order of the file. The new content replaces the old file through a
// temporary copy that is on the disk before the rename; a file that exists but cannot be read is moved
// aside to "<name>.bad-<time>" first, never rewritten from the pending keys alone. Values are written in
// the escaped form of CfgText.h, so that the service's reader gives them back exactly as they were given.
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

    // Writes everything pending now, on the calling thread.
    void flush();

    // Rewrites one file with the given keys (messages on "vantorel.cfg"); true when it was replaced.
    static bool apply(const std::string& path, const Keys& keys);

    // True when `line` assigns `key` with "=" or ":" (whichever comes first, as the reader takes it);
    // `prefix` then holds the line up to and including that separator.
    static bool lineMatchesKey(const std::string& line, const std::string& key, std::string& prefix);

    // Test seam: runs after a batch was taken out of the queue and before it is written, on the thread
    // that writes it, with the apply lock held. An exception from it leaves that thread's writing step.
    void setBatchHookForTesting(std::function<void()> hook);

private:
    using Batch = std::map<std::string, Keys>;

    void worker();
    // Takes everything pending and writes it, file by file in path order.
    void takeAndApply();

    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::chrono::steady_clock::time_point deadline{};
    Batch pending;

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
