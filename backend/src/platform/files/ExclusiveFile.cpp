/*
 * Creates a file under one name inside a folder descriptor and then writes only through the file's
 * own descriptor. A private duplicate of that folder descriptor stays open next to it, so that
 * whereabouts and closeAndRemove compare device and inode against the name in that same folder.
 * error_ keeps the first failure. append stops after any failure, while writeAt and sync go on
 * trying and only record one. close releases both descriptors.
 */
#include "platform/files/ExclusiveFile.h"

#include "platform/files/FolderHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

// Only closes; the name stays in the folder unless closeAndRemove ran first.
ExclusiveFile::~ExclusiveFile() { close(); }

bool ExclusiveFile::create(const FolderHandle& folder, const std::string& name) {
    // Releases the descriptors of an earlier create, so reusing one object leaks neither of them.
    close();
    name_ = name;
    error_ = 0;
    if (!folder.isOpen()) {
        error_ = EBADF;
        return false;
    }
    // A name with a "/" would reach into folders by name again, each one followed if a link.
    if (name.empty() || name.find('/') != std::string::npos) {
        error_ = EINVAL;
        return false;
    }
    // The duplicate keeps the folder open for as long as this file is open, independent of the
    // caller's FolderHandle.
    const int folderFd = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (folderFd < 0) {
        // EIO stands in when errno is 0, so that good() never reads a failed create as success.
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    // O_EXCL alone already refuses a link in the file's place; O_NOFOLLOW says so outright.
    const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = errno != 0 ? errno : EIO;
        ::close(folderFd);
        return false;
    }
    fd_ = fd;
    folderFd_ = folderFd;
    return true;
}

bool ExclusiveFile::create(const std::string& path) {
    // Example: "/data/a.wav" gives folder "/data" and name "a.wav"; "a.wav" gives "." and "a.wav";
    // "/a" gives "/" and "a".
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    FolderHandle folder;
    if (!folder.open(folderPath, false)) {
        // The state is reset here by hand because the failure comes before create(folder, name)
        // could reset it.
        close();
        name_ = name;
        error_ = folder.error();
        return false;
    }
    return create(folder, name);
}

bool ExclusiveFile::append(const void* data, std::size_t size) {
    // A failure recorded by writeAt or sync also stops later appends.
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
        // pwrite leaves the file offset alone, so the next append still lands at the end.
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

bool ExclusiveFile::sync() {
    if (fd_ < 0) return false;
    // fdatasync: the data and the size, not the times, which nobody reads back after a cut. Also after a
    // failed write: what did reach the file (and a closing patch) is worth keeping.
    while (::fdatasync(fd_) != 0) {
        if (errno == EINTR) continue;
        if (error_ == 0) error_ = errno;
        return false;
    }
    return true;
}

ExclusiveFile::Whereabouts ExclusiveFile::whereabouts(const FolderHandle& folder) const {
    struct stat file {};
    if (fd_ < 0 || ::fstat(fd_, &file) != 0) return Whereabouts::Unknown;
    // A link count of 0 means every name was removed while the descriptor stayed open.
    if (file.st_nlink == 0) return Whereabouts::Deleted;
    struct stat own {};
    struct stat named {};
    if (!folder.isOpen() || ::fstat(folderFd_, &own) != 0 || ::fstat(folder.descriptor(), &named) != 0)
        return Whereabouts::Unknown;
    // Folders are compared by identity (device and inode), not by path.
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return Whereabouts::FolderElsewhere;
    struct stat byName {};
    // With AT_SYMLINK_NOFOLLOW, a link now holding the name has its own inode and so counts as
    // NameElsewhere.
    if (::fstatat(folderFd_, name_.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 || byName.st_dev != file.st_dev ||
        byName.st_ino != file.st_ino)
        return Whereabouts::NameElsewhere;
    return Whereabouts::InPlace;
}

void ExclusiveFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (folderFd_ >= 0) {
        ::close(folderFd_);
        folderFd_ = -1;
    }
}

void ExclusiveFile::closeAndRemove() {
    if (fd_ < 0) return;
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd_, &ours) == 0 && ::fstatat(folderFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
        ::unlinkat(folderFd_, name_.c_str(), 0);
    }
    close();
}

} // namespace vantorel::platform
