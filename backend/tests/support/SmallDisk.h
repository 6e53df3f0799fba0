#pragma once

// Header-only: a small tmpfs of the test's own, for tests of what the service does when its disk is full.
// The first one makes the test process take a mount namespace of its own, so what it mounts is seen by
// nobody else and goes with the process; the service a test starts afterwards inherits the namespace and
// sees the tmpfs. CTest runs each case in a process of its own; mount before the test starts a thread,
// since only the thread that unshares, and the processes it starts, see the new namespace.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace vantorel::test {

class SmallDisk {
public:
    // Mounts a tmpfs of `size` (as the mount option takes it: "256k") on the existing folder `folder`.
    SmallDisk(std::string folder, const std::string& size) : folder_(std::move(folder)) {
        static const std::string ownNamespace = takeOwnNamespace();
        if (!ownNamespace.empty()) {
            error_ = ownNamespace;
            return;
        }
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = "mount tmpfs on " + folder_ + ": " + std::strerror(errno) + " (the tests run as root)";
            return;
        }
        mounted_ = true;
    }

    ~SmallDisk() {
        free();
        // Detached: a file the service still holds open must not keep the test's folder from going.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted; else why not.
    const std::string& error() const { return error_; }
    const std::string& folder() const { return folder_; }

    // Takes every free byte with one file; true when a write then fails for want of space.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char block[4096] = {};
        bool full = false;
        // Whole pages first, then single bytes for what a page no longer fits in.
        for (const std::size_t size : {sizeof block, std::size_t{1}}) {
            for (;;) {
                const ssize_t written = ::write(fd, block, size);
                if (written > 0) continue;
                if (written < 0 && errno == EINTR) continue;
                full = written < 0 && errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return full;
    }

    // Gives back what fill() took.
    void free() { ::unlink(filler().c_str()); }

    // Makes the disk read-only, or writable again; true when the kernel took it.
    bool setReadOnly(bool readOnly) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    static std::string takeOwnNamespace() {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // Mounts made from now on stay in this namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making / private: ") + std::strerror(errno);
        }
        return {};
    }

    std::string filler() const { return folder_ + "/filler"; }

    std::string folder_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace vantorel::test
