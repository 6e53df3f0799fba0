#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace vantorel::platform {

// The file-system calls a durable save makes, one for one with the system calls of the same names.
// Tests put in their own to observe the order of the steps or to make one of them fail.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // Not pure: seams written before removals were durable pass it to the system.
    virtual int unlink(const char* path);
    // Not pure either: seams written before replacements kept their owner pass it to the system.
    virtual int fchown(int fd, uid_t owner, gid_t group);
    // Not pure: the readers of the stored files (readStoredFile) read through it.
    virtual ssize_t read(int fd, void* data, size_t size);
};

// The calls the process uses now: the system's own unless a test installed others.
FileSystemCalls& fileSystemCalls();
// Installs `calls` for every later save (nullptr: the system's own again). For tests only.
void setFileSystemCallsForTesting(FileSystemCalls* calls);

enum class FileAccess {
    // Created with the process's default permissions (the umask decides).
    Default,
    // Read and written by the owner only; an older file with wider permissions is narrowed before
    // anything is written into it.
    OwnerOnly,
};

// Writes `content` to `path` (created or truncated) and forces it to the disk before returning, so that
// a rename that follows never publishes a file whose content is still only in memory. `path` is a
// temporary copy: a failure after it was opened (a full disk) removes it again, so that nothing is left
// behind. Throws an exception of the Poco file family (its display text names the path and the reason);
// when `opened` is given, it tells whether the failure came after the file was opened.
void writeSyncedFile(const std::string& path, const std::string& content, FileAccess access,
                     bool* opened = nullptr);

// The permission bits, owner and group of a file: what its replacement is given to be the file it was.
struct FileAttributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

// Those of the file `path` names (symbolic links followed); nothing when there is no such file.
std::optional<FileAttributes> fileAttributes(const std::string& path);

// As above, the new file given `attributes`: its permission bits always, its owner and group where the
// system lets this process give them (a service that runs as another user than the file's owner and may
// not hand files over keeps the file as its own, with the same bits). Until then the file is readable by
// the process's own user only, so what it holds is never shown wider than the replaced file showed it.
void writeSyncedFile(const std::string& path, const std::string& content, const FileAttributes& attributes,
                     bool* opened = nullptr);

// Where a save in place of `path` writes: `path` itself, or, when it is a symbolic link, the file the link
// leads to, through every further link (the last one need not exist yet). Saved there, a file kept
// elsewhere and linked in gets the change, and the link stays a link. Throws Poco::FileException naming
// the link that cannot be followed (a loop, a link that cannot be read).
std::string saveTarget(const std::string& path);

// Renames `from` onto `to`, replacing it, and forces the folder entry to the disk, so that after a power
// cut the name holds either the old or the new complete file. Throws like writeSyncedFile; when only the
// folder could not be synchronised, the rename has already happened.
void renameSynced(const std::string& from, const std::string& to);

// Removes `path` and forces the folder entry to the disk, so that after a power cut the file does not come
// back. False when there was no such file (nothing to sync); throws like renameSynced otherwise, also when
// only the folder could not be synchronised (the file is gone then).
bool removeFileSynced(const std::string& path);

// The whole save: `path` + ".tmp" written and synchronised, then renamed onto `path`. A failure leaves the
// old file in place and no temporary copy; the message of the exception names the step's file.
void replaceFileDurably(const std::string& path, const std::string& content, FileAccess access);

// Removes the temporary copy `path` of a save that did not end in its rename (a failed rename now, or a
// run that ended part way, at the next start); nothing when there is none or it is not a regular file.
// Never throws.
void removeTemporary(const std::string& path) noexcept;

// The whole content of the stored file at `path` (a regular file, links followed), read through the calls of
// fileSystemCalls(). A file that cannot be opened or read throws an exception of the Poco file family with
// the system's error number as its code (FileAccessDeniedException for EACCES, FileNotFoundException when
// there is none, ...); something other than a regular file throws OpenFileException and is never read.
std::string readStoredFile(const std::string& path);

// True when `path` names something that is not a regular file (a folder, a device, a pipe), following a
// symbolic link; false when it is a regular file or does not exist.
bool existsAndIsNotRegularFile(const std::string& path);

// Renames a file that could not be used to `path` + ".bad-" + a time stamp (local time, "%Y%m%d-%H%M%S",
// with "-2", "-3" ... when that name is taken), synchronised like renameSynced, so that nothing written
// afterwards can destroy the operator's only copy. Returns the new path; throws like renameSynced.
std::string moveAside(const std::string& path);

} // namespace vantorel::platform
