#pragma once

#include <Poco/FileChannel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel {

// The rotating log file, with the compression and purging of its archives done by one worker thread of
// its own, one after the other. The library's file channel compresses each archive on a thread of its own
// and purges right after the rotation, while that compression still runs: a file vanishing under the
// purge's listing made it give up, so the folder kept more archives than it should. Here rotation and
// naming stay the library's ("rotation", "archive" and "flush" are its properties); the channel's own
// compression and purging stay off, and after each rotation the worker compresses every archive still
// plain, then keeps the newest `purgeCount` archives and removes the rest. An archive being compressed
// counts once, whatever its files. Only the names the rotation gives are archives ("<log>.<n>",
// "<log>.<time stamp>", "<log>.<time stamp>.<n>", each plain or ".gz"); other files beside the log stay.
class ArchivingFileChannel : public Poco::FileChannel {
public:
    // `purgeCount` below 1 is refused (Poco::InvalidArgumentException): an archive count must keep some.
    ArchivingFileChannel(const std::string& path, bool compress, int purgeCount);

    void open() override;
    void log(const Poco::Message& message) override;

    // Waits until the worker has nothing left to do, at most `timeout`; true when it got there.
    bool waitUntilSettled(std::chrono::milliseconds timeout);

protected:
    ~ArchivingFileChannel() override;

private:
    void wake();
    void run();
    void compressPlainArchives();
    void compressArchive(const std::string& name);
    void purgeOldArchives();

    const std::string folder_;
    const std::string baseName_;
    const bool compress_;
    const int purgeCount_;
    // Set by the first open, which sees to an earlier run's archives.
    std::atomic<bool> seenToEarlierArchives_{false};

    // Held while the library may rename archives (inside log) and while the worker renames or removes them,
    // so neither sees the folder half changed by the other.
    std::mutex renameMutex_;

    std::mutex workMutex_;
    std::condition_variable workChanged_;
    bool workPending_ = false;
    bool working_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace vantorel
