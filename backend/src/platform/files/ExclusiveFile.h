#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::platform {

class FolderHandle;

// A file this process creates new and then writes through the one descriptor that created it, never
// through its name again. Whatever already has the name (a file, a folder, a symbolic link, even one
// that points nowhere) is refused, so whoever can write the folder cannot make the process write
// into another file by putting a link in the file's place, before or after the creation. Used by one
// thread at a time; closed by the destructor.
class ExclusiveFile {
public:
    ExclusiveFile() = default;
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Creates the file `name` (one name) in the open `folder` for writing (permissions 0666 less the
    // umask; not inherited by child processes). False when it cannot be created; `error` then holds the
    // system's error number (EEXIST when the name is taken by anything, a link included). The file keeps
    // its folder open, so that its removal finds the name in that folder, wherever the folder's own name
    // leads by then. A file still open is closed first.
    bool create(const FolderHandle& folder, const std::string& name);
    // The same in the folder `path` lies in, reached as the path says (links in its folders followed).
    bool create(const std::string& path);

    // Writes every byte at the end of what was appended so far. False once any write of this file has
    // failed; the first failure's error number is kept.
    bool append(const void* data, std::size_t size);
    // Writes every byte at `offset` without moving the append position (a header patched in place).
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size);

    // The size the open file has now, or -1 when it cannot be read.
    std::int64_t size() const;

    // Asks the system to put what was written (and the size) on the disk before it returns, so that a
    // power cut or a crash of the system loses nothing written before. False when the file is not open
    // or the disk reports an error, which is kept as the file's error (when it is the first): what was
    // written may not be on the disk.
    bool sync();

    // Where the open file stands, against `folder`: the folder its path names now.
    enum class Whereabouts {
        InPlace,          // `folder` is the folder it was created in, and its name there still names it
        Deleted,          // no name is left for it anywhere: what is written goes nowhere anyone can read
        FolderElsewhere,  // `folder` is another folder than its own (its own was moved, removed or replaced)
        NameElsewhere,    // its name in its folder names something else or nothing (moved or replaced)
        Unknown,          // not open, or the system could not tell
    };
    Whereabouts whereabouts(const FolderHandle& folder) const;

    // Closes the file; harmless when none is open.
    void close();
    // Closes the file and removes its name from the folder it was created in, unless the name there no
    // longer refers to this file (then the name is left to whatever is there now).
    void closeAndRemove();

    bool isOpen() const noexcept { return fd_ >= 0; }
    // No write has failed since `create`.
    bool good() const noexcept { return error_ == 0; }
    // The error number of the failed `create` or of the first failed write; 0 when none.
    int error() const noexcept { return error_; }
    // The name the file was created under in its folder.
    const std::string& name() const noexcept { return name_; }

private:
    int fd_ = -1;
    int folderFd_ = -1;   // the folder it was created in, for its removal
    int error_ = 0;
    std::string name_;
};

} // namespace vantorel::platform
