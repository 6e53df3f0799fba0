#include "platform/files/RegularFile.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

[[noreturn]] void throwNotRegular(const std::string& path) {
    throw Poco::OpenFileException(path, "not a regular file");
}

} // namespace

std::string readRegularFile(const std::string& path) {
    // Looked at before opening, so that no device is ever opened (an open alone may act on some), and
    // again on the open descriptor, in case the name was replaced in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw Poco::FileNotFoundException(path);
        throw Poco::OpenFileException(path, std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) throwNotRegular(path);

    // Non-blocking, so that a pipe put there after the look does not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Poco::OpenFileException(path, std::strerror(errno));
    std::string content;
    try {
        if (::fstat(fd, &info) != 0) throw Poco::ReadFileException(path, std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throwNotRegular(path);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Poco::ReadFileException(path, std::strerror(errno));
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return content;
}

} // namespace vantorel::platform
