#include "platform/files/SmallFileRead.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

SmallFileRead failed(const std::string& path, int error) {
    SmallFileRead result;
    result.outcome = SmallFileRead::Outcome::Failed;
    result.error = "cannot read " + path + ": " + std::strerror(error);
    return result;
}

SmallFileRead withOutcome(SmallFileRead::Outcome outcome) {
    SmallFileRead result;
    result.outcome = outcome;
    return result;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Non-blocking all the same: whatever gets past the checks must never wait, as a pipe would for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the file through `handle`, a path handle (which runs no driver's open) already checked to be a
// regular file: reopening the handle opens that very file, so a name swapped for a device after the
// check is never opened. Without /proc, where handles are reopened, the name is opened directly and
// the caller's check on the open file is what is left.
int reopenForReading(int handle, const std::string& path) {
    const int file = ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(), kReadFlags);
    if (file >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return file;
    return ::open(path.c_str(), kReadFlags);
}

SmallFileRead examineSmallRegularFile(const std::string& path, std::size_t maxBytes, bool readText) {
    // Looked at before anything is opened: opening a device runs its driver, and for some that acts (a
    // watchdog starts counting down and reboots the host unless it is fed). A pipe, a folder, a socket
    // and a device are never opened.
    struct stat looked {};
    if (::stat(path.c_str(), &looked) != 0) {
        if (errno == ENOENT) return withOutcome(SmallFileRead::Outcome::Missing);
        return failed(path, errno);
    }
    if (!S_ISREG(looked.st_mode)) return withOutcome(SmallFileRead::Outcome::NotRegular);
    if (looked.st_size < 0 || static_cast<std::size_t>(looked.st_size) > maxBytes)
        return withOutcome(SmallFileRead::Outcome::TooLarge);

    // The name may be swapped after the look: the file is taken as a path handle, which runs no driver's
    // open, checked, and only then opened through the handle.
    const Descriptor handle{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (handle.fd < 0) {
        if (errno == ENOENT) return withOutcome(SmallFileRead::Outcome::Missing);
        return failed(path, errno);
    }
    struct stat handled {};
    if (::fstat(handle.fd, &handled) != 0) return failed(path, errno);
    // Another regular file in its place (the playout renames a new one over it) is as good; anything
    // else is refused.
    if (!S_ISREG(handled.st_mode)) return withOutcome(SmallFileRead::Outcome::NotRegular);
    if (handled.st_size < 0 || static_cast<std::size_t>(handled.st_size) > maxBytes)
        return withOutcome(SmallFileRead::Outcome::TooLarge);

    const Descriptor file{reopenForReading(handle.fd, path)};
    if (file.fd < 0) {
        if (errno == ENOENT) return withOutcome(SmallFileRead::Outcome::Missing);
        return failed(path, errno);
    }
    // Checked again on the open file: it is what is read.
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return failed(path, errno);
    if (!S_ISREG(status.st_mode) || !sameFile(status, handled)) return withOutcome(SmallFileRead::Outcome::NotRegular);
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > maxBytes)
        return withOutcome(SmallFileRead::Outcome::TooLarge);
    if (!readText) return withOutcome(SmallFileRead::Outcome::Read);

    SmallFileRead result;
    // The size may change while the file is read (the playout rewriting it): never more than the limit
    // is kept, and one byte beyond it tells that the file grew past it.
    result.text.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < result.text.size()) {
        const ssize_t n = ::read(file.fd, result.text.data() + got, result.text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) return withOutcome(SmallFileRead::Outcome::TooLarge);
    result.text.resize(got);
    result.outcome = SmallFileRead::Outcome::Read;
    return result;
}

} // namespace

SmallFileRead readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
    return examineSmallRegularFile(path, maxBytes, true);
}

SmallFileRead checkSmallRegularFile(const std::string& path, std::size_t maxBytes) {
    return examineSmallRegularFile(path, maxBytes, false);
}

} // namespace vantorel::platform
