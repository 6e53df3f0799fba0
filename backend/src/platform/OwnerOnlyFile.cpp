#include "platform/OwnerOnlyFile.h"

#include <Poco/File.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

// Closes the descriptor on every path out, keeping errno of the failure that is being reported.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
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
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

} // namespace

void writeOwnerOnlyFile(const std::string& path, const std::string& content) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file.get() < 0) Poco::File::handleLastError(path);
    // The mode given to open applies only to a new file; an older one keeps its permissions otherwise.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) Poco::File::handleLastError(path);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            Poco::File::handleLastError(path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (!file.close()) Poco::File::handleLastError(path);
}

} // namespace vantorel::platform
