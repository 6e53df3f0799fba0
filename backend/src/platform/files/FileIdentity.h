#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::platform {

// What makes a file or folder the same one however it is reached: its device and its inode. Two paths
// through different symbolic links name one folder exactly when their identities are equal.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    bool operator<(const FileIdentity& other) const noexcept {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// The identity of what `path` names, symbolic links followed; nothing when it cannot be read (missing,
// a link loop, no permission).
std::optional<FileIdentity> fileIdentity(const std::string& path) noexcept;

} // namespace vantorel::platform
