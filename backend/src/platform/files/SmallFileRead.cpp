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

} // namespace

SmallFileRead readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
    SmallFileRead result;
    // Non-blocking: opening a pipe for reading would otherwise wait until some writer opens it.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        if (errno == ENOENT) {
            result.outcome = SmallFileRead::Outcome::Missing;
            return result;
        }
        return failed(path, errno);
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return failed(path, errno);
    if (!S_ISREG(status.st_mode)) {
        result.outcome = SmallFileRead::Outcome::NotRegular;
        return result;
    }
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > maxBytes) {
        result.outcome = SmallFileRead::Outcome::TooLarge;
        return result;
    }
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
    if (got > maxBytes) {
        result.text.clear();
        result.outcome = SmallFileRead::Outcome::TooLarge;
        return result;
    }
    result.text.resize(got);
    result.outcome = SmallFileRead::Outcome::Read;
    return result;
}

} // namespace vantorel::platform
