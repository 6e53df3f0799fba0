#include "platform/files/ExclusiveFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

ExclusiveFile::~ExclusiveFile() { close(); }

bool ExclusiveFile::create(const std::string& path) {
    close();
    path_ = path;
    error_ = 0;
    // O_EXCL alone already refuses a link in the file's place; O_NOFOLLOW says so outright.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    fd_ = fd;
    return true;
}

bool ExclusiveFile::append(const void* data, std::size_t size) {
    if (fd_ < 0 || error_ != 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ExclusiveFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (error_ == 0) error_ = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

std::int64_t ExclusiveFile::size() const {
    struct stat facts {};
    if (fd_ < 0 || ::fstat(fd_, &facts) != 0) return -1;
    return static_cast<std::int64_t>(facts.st_size);
}

void ExclusiveFile::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

void ExclusiveFile::closeAndRemove() {
    if (fd_ < 0) return;
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd_, &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
        ours.st_ino == named.st_ino) {
        ::unlink(path_.c_str());
    }
    close();
}

} // namespace vantorel::platform
