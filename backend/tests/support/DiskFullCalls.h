#pragma once

// Header-only: the file calls of the durable saves as on a disk that is full, for as long as a test says.

#include "platform/files/DurableFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::test {

// The system's own calls, except that while `full` is set every write fails with ENOSPC (the file is
// created, as a full disk still gives an inode). Installed for the lifetime of the object.
class DiskFullCalls : public platform::FileSystemCalls {
public:
    DiskFullCalls() { platform::setFileSystemCallsForTesting(this); }
    ~DiskFullCalls() override { platform::setFileSystemCallsForTesting(nullptr); }
    DiskFullCalls(const DiskFullCalls&) = delete;
    DiskFullCalls& operator=(const DiskFullCalls&) = delete;

    std::atomic<bool> full{true};
    // Writes refused so far.
    std::atomic<int> refused{0};

    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    ssize_t write(int fd, const void* data, size_t size) override {
        if (full.load()) {
            ++refused;
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
};

} // namespace vantorel::test
