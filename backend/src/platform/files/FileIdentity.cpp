/*
 * Looks up a path's device and inode with stat, symbolic links followed, and returns nothing when
 * stat fails.
 */
#include "platform/files/FileIdentity.h"

#include <sys/stat.h>

namespace vantorel::platform {

std::optional<FileIdentity> fileIdentity(const std::string& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

} // namespace vantorel::platform
