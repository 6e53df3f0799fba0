#include "platform/files/ExecutablePath.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace vantorel::platform {

std::string executablePath() {
    // readlink does not say whether it truncated, so grow the buffer until the link fits with room left.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            throw Poco::SystemException("cannot read /proc/self/exe", std::strerror(errno));
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        if (buffer.size() >= 65536) throw Poco::SystemException("executable path too long");
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace vantorel::platform
