#include "platform/files/DurableFile.h"

#include <Poco/File.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <atomic>
#include <cerrno>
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

FileSystemCalls& fileSystemCalls() {
    FileSystemCalls* calls = installedCalls.load();
    return calls ? *calls : systemCalls;
}

void setFileSystemCallsForTesting(FileSystemCalls* calls) { installedCalls.store(calls); }

void writeSyncedFile(const std::string& path, const std::string& content, FileAccess access, bool* opened) {
    if (opened) *opened = false;
    FileSystemCalls& calls = fileSystemCalls();
    const mode_t mode = access == FileAccess::OwnerOnly ? (S_IRUSR | S_IWUSR) : 0666;
    Descriptor file(calls, calls.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) Poco::File::handleLastError(path);
    if (opened) *opened = true;
    // The mode given to open applies only to a new file; an older one keeps its permissions otherwise.
    if (access == FileAccess::OwnerOnly && calls.fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
        Poco::File::handleLastError(path);
    }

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
    renameSynced(temporary, path);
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

} // namespace vantorel::platform
