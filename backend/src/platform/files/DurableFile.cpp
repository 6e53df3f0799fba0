#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

class SystemFileCalls : public FileSystemCalls {
public:
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
};

SystemFileCalls systemCalls;
std::atomic<FileSystemCalls*> installedCalls{nullptr};

// Closes the descriptor on every path out, keeping errno of the failure that is being reported.
class Descriptor {
public:
    Descriptor(FileSystemCalls& calls, int fd) : calls_(calls), fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            const int saved = errno;
            calls_.close(fd_);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a delayed write error shows up here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return calls_.close(fd) == 0;
    }

private:
    FileSystemCalls& calls_;
    int fd_;
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Forces the entries of `folder` to the disk.
void syncFolder(FileSystemCalls& calls, const std::string& folder) {
    Descriptor directory(calls, calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (directory.get() < 0) Poco::File::handleLastError(folder);
    // Some file systems cannot synchronise a folder at all; there is nothing more to be done on them.
    if (calls.fsync(directory.get()) != 0 && errno != EINVAL) Poco::File::handleLastError(folder);
    directory.close();
}

} // namespace

int FileSystemCalls::unlink(const char* path) { return ::unlink(path); }

int FileSystemCalls::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

ssize_t FileSystemCalls::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

FileSystemCalls& fileSystemCalls() {
    FileSystemCalls* calls = installedCalls.load();
    return calls ? *calls : systemCalls;
}

void setFileSystemCallsForTesting(FileSystemCalls* calls) { installedCalls.store(calls); }

namespace {

// Opens `path` (created or truncated) with `mode` for a new file, runs `prepare` on the descriptor, then
// writes `content` and forces it to the disk.
template <class Prepare>
void writeSynced(const std::string& path, const std::string& content, mode_t mode, bool* opened, Prepare&& prepare) {
    if (opened) *opened = false;
    FileSystemCalls& calls = fileSystemCalls();
    Descriptor file(calls, calls.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) Poco::File::handleLastError(path);
    if (opened) *opened = true;
    // Whatever fails from here on, the half-written copy goes with it: on a full disk every refused save
    // would otherwise leave an empty file behind for good.
    struct RemovedUnlessWritten {
        FileSystemCalls& calls;
        const std::string& path;
        Descriptor& file;
        bool written = false;
        ~RemovedUnlessWritten() {
            if (written) return;
            const int saved = errno;
            if (file.get() >= 0) file.close();
            calls.unlink(path.c_str());
            errno = saved;
        }
    } removal{calls, path, file};
    prepare(calls, file.get());

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = calls.write(file.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            Poco::File::handleLastError(path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (calls.fsync(file.get()) != 0) Poco::File::handleLastError(path);
    if (!file.close()) Poco::File::handleLastError(path);
    removal.written = true;
}

} // namespace

void writeSyncedFile(const std::string& path, const std::string& content, FileAccess access, bool* opened) {
    const mode_t mode = access == FileAccess::OwnerOnly ? (S_IRUSR | S_IWUSR) : 0666;
    writeSynced(path, content, mode, opened, [&](FileSystemCalls& calls, int fd) {
        // The mode given to open applies only to a new file; an older one keeps its permissions otherwise.
        if (access == FileAccess::OwnerOnly && calls.fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            Poco::File::handleLastError(path);
        }
    });
}

void writeSyncedFile(const std::string& path, const std::string& content, const FileAttributes& attributes,
                     bool* opened) {
    writeSynced(path, content, S_IRUSR | S_IWUSR, opened, [&](FileSystemCalls& calls, int fd) {
        struct stat now {};
        if (::fstat(fd, &now) != 0) Poco::File::handleLastError(path);
        // Handing the file over is refused to a process that may not (EPERM): it then stays the process's
        // own. Any other failure is one of the file itself.
        if ((now.st_uid != attributes.owner || now.st_gid != attributes.group) &&
            calls.fchown(fd, attributes.owner, attributes.group) != 0 && errno != EPERM) {
            Poco::File::handleLastError(path);
        }
        // After the owner: a change of owner clears the set-id bits.
        if (calls.fchmod(fd, attributes.mode & 07777) != 0) Poco::File::handleLastError(path);
    });
}

std::optional<FileAttributes> fileAttributes(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileAttributes{info.st_mode & 07777, info.st_uid, info.st_gid};
}

std::string saveTarget(const std::string& path) {
    // The kernel's own bound on the links of one path.
    constexpr int kMostLinks = 40;
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (hops == kMostLinks) throw Poco::FileException(path, std::strerror(ELOOP));
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0) {
            throw Poco::FileException(current, std::string("cannot read the link: ") +
                                                   std::strerror(length < 0 ? errno : EINVAL));
        }
        target.resize(static_cast<std::size_t>(length));
        // A relative target is taken from the folder of the link that holds it.
        current = target.front() == '/' ? target : folderOf(current) + "/" + target;
    }
}

void renameSynced(const std::string& from, const std::string& to) {
    FileSystemCalls& calls = fileSystemCalls();
    if (calls.rename(from.c_str(), to.c_str()) != 0) Poco::File::handleLastError(from);

    // The new name lives in the folder: until the folder is on the disk, a power cut may bring back the
    // old entry, or none.
    syncFolder(calls, folderOf(to));
}

bool removeFileSynced(const std::string& path) {
    FileSystemCalls& calls = fileSystemCalls();
    if (calls.unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        Poco::File::handleLastError(path);
    }
    // The removal lives in the folder as well: until it is on the disk, a power cut may bring the file back.
    syncFolder(calls, folderOf(path));
    return true;
}

void replaceFileDurably(const std::string& path, const std::string& content, FileAccess access) {
    const std::string temporary = path + ".tmp";
    writeSyncedFile(temporary, content, access);
    try {
        renameSynced(temporary, path);
    } catch (...) {
        removeTemporary(temporary);
        throw;
    }
}

void removeTemporary(const std::string& path) noexcept {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int saved = errno;
    fileSystemCalls().unlink(path.c_str());
    errno = saved;
}

bool existsAndIsNotRegularFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return !S_ISREG(info.st_mode);
}

std::string moveAside(const std::string& path) {
    const std::string base =
        path + ".bad-" + Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y%m%d-%H%M%S");
    std::string target = base;
    struct stat info {};
    for (int suffix = 2; ::lstat(target.c_str(), &info) == 0; ++suffix) target = base + "-" + std::to_string(suffix);
    renameSynced(path, target);
    return target;
}

std::string readStoredFile(const std::string& path) {
    FileSystemCalls& calls = fileSystemCalls();
    // Without blocking: a pipe put in the file's place must not hold the reader until someone writes to it.
    Descriptor file(calls, calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (file.get() < 0) Poco::File::handleLastError(path);
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw Poco::OpenFileException(path, "not a regular file");
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = calls.read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            Poco::File::handleLastError(path);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

} // namespace vantorel::platform
