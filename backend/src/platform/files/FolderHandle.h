#pragma once

#include <string>

namespace vantorel::platform {

// A folder opened by descriptor: what is looked up, created or removed in it is found relative to the
// folder itself, never again by a path whose folders could meanwhile be swapped for links. The folder a
// caller names (`open`) is reached as its path says, symbolic links included: that path is the
// caller's choice. A folder below it (`openChild`) is never reached through a link: a link in its place,
// to a folder or to nowhere, is refused, so whoever can write the folder above cannot redirect what is
// created below it. Movable, not copyable; closed by the destructor.
class FolderHandle {
public:
    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // Opens the folder `path` names, symbolic links followed. With `createMissing`, the folder and its
    // missing parents are made first (permissions 0777 less the umask). False when it cannot be made or
    // opened; `error` and `creationFailed` then say why. A folder still open is closed first.
    bool open(const std::string& path, bool createMissing);

    // Opens the folder `name` (one name, no "/", neither "." nor "..") inside `parent`, never through a
    // symbolic link; with `createMissing` it is made first when nothing has the name. False when it
    // cannot be made or opened: `error` is ELOOP when a symbolic link has the name (whatever it points
    // at), ENOTDIR when something else that is no folder has it, ENOENT when it is missing (and not to
    // be made), EINVAL for a name that is not one name.
    bool openChild(const FolderHandle& parent, const std::string& name, bool createMissing);

    // True when something has `name` in this folder, a symbolic link included (never followed, even
    // when it points nowhere). False when nothing has it or it cannot be looked at.
    bool holds(const std::string& name) const;

    // Whether a file could be created in this folder now: 0 when it could, else the system's error
    // number (EROFS on a read-only file system, EACCES, ENOSPC when no inode is left...). Asks the file
    // system itself, as permission bits do not stop root and say nothing of a read-only mount. Nothing
    // is left behind: the probe is a file without a name where the file system allows one, else a
    // hidden one removed at once.
    int creationProbe() const;

    void close() noexcept;

    bool isOpen() const noexcept { return fd_ >= 0; }
    // The open folder's descriptor (for the *at calls); -1 when none is open.
    int descriptor() const noexcept { return fd_; }
    // The error number of the last failed open; 0 after a successful one.
    int error() const noexcept { return error_; }
    // The last failed open failed to make the folder (else it failed to open it).
    bool creationFailed() const noexcept { return creationFailed_; }

private:
    bool fail(int error, bool creating);

    int fd_ = -1;
    int error_ = 0;
    bool creationFailed_ = false;
};

} // namespace vantorel::platform
