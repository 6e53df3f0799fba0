#include "platform/files/FolderHandle.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vantorel::platform {

namespace {

// O_PATH: a folder's descriptor is only ever used to find names in it, which needs no permission to
// read the folder's listing (a folder the service may search and write but not list still works).
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

FolderHandle::~FolderHandle() { close(); }

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), creationFailed_(other.creationFailed_) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        creationFailed_ = other.creationFailed_;
    }
    return *this;
}

bool FolderHandle::fail(int error, bool creating) {
    error_ = error != 0 ? error : EIO;
    creationFailed_ = creating;
    return false;
}

bool FolderHandle::open(const std::string& path, bool createMissing) {
    close();
    error_ = 0;
    creationFailed_ = false;
    if (createMissing) {
        std::error_code failed;
        std::filesystem::create_directories(path, failed);
        if (failed) return fail(failed.value(), true);
    }
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return fail(errno, false);
    fd_ = fd;
    return true;
}

bool FolderHandle::openChild(const FolderHandle& parent, const std::string& name, bool createMissing) {
    close();
    error_ = 0;
    creationFailed_ = false;
    if (!parent.isOpen()) return fail(EBADF, false);
    if (!isOneName(name)) return fail(EINVAL, false);
    // mkdirat never follows a link in the name's place (it finds the name taken), and the open below
    // refuses one, also when it was put there between the two calls.
    int creationError = 0;
    if (createMissing && ::mkdirat(parent.fd_, name.c_str(), 0777) != 0 && errno != EEXIST) creationError = errno;
    const int fd = ::openat(parent.fd_, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd >= 0) {
        // Whatever mkdirat said (a read-only file system may say so before it says "exists"), the
        // folder is there.
        fd_ = fd;
        return true;
    }
    const int error = errno;
    if (error == ENOENT && creationError != 0) return fail(creationError, true);
    // With O_DIRECTORY the system reports a link in the name's place as "not a folder"; it is told apart
    // from a file there, because the caller says which it met.
    struct stat facts {};
    if (error == ENOTDIR && ::fstatat(parent.fd_, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(facts.st_mode)) {
        return fail(ELOOP, false);
    }
    return fail(error, false);
}

bool FolderHandle::holds(const std::string& name) const {
    struct stat facts {};
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0;
}

int FolderHandle::creationProbe() const {
    if (fd_ < 0) return EBADF;
    int fd = ::openat(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // Only a file system without unnamed files (and an old kernel, which takes the flag for a folder)
    // is asked again with a name; any other answer is the file system's.
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno != 0 ? errno : EIO;
    static std::atomic<unsigned> probes{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = ".vantorel-probe-" + std::to_string(::getpid()) + "-" + std::to_string(probes++);
        fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(fd_, name.c_str(), 0);
            return 0;
        }
        if (errno != EEXIST) return errno != 0 ? errno : EIO;
    }
    return EEXIST;
}

void FolderHandle::close() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

} // namespace vantorel::platform
