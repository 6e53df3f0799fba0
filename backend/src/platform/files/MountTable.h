#pragma once

#include <string>
#include <vector>

namespace vantorel::platform {

// The machine's mounted file systems as the folder browser needs them: which mount points count as
// drives, and whether a path lies on a network file system. Read from the kernel's mount table of this
// process; tests point the reader at a file of their own.
class MountTable {
public:
    struct Mount {
        std::string mountPoint; // absolute, unescaped
        std::string type;       // "ext4", "nfs4", "fuse.sshfs", ...
        std::string source;     // "/dev/sda1", "server:/export", "//server/share", "proc", ...
    };

    // Reads the table at `path` (in the mountinfo format); a file that cannot be read gives an empty
    // table, in which every path lies on "/" and counts as local.
    static MountTable read(const std::string& path);
    // Reads the table currently in use: "/proc/self/mountinfo" unless a test replaced it.
    static MountTable current();
    // Replaces the file current() reads; an empty path restores the kernel's table.
    static void setSourceForTesting(const std::string& path);

    // Parses mountinfo text; malformed lines are skipped.
    static MountTable parse(const std::string& text);

    const std::vector<Mount>& mounts() const { return mounts_; }

    // "/" followed by every mount point whose source is a block device or whose file system is a
    // network one, each once, in table order. Pseudo file systems (proc, tmpfs, overlay, ...) are no
    // drives.
    std::vector<std::string> drives() const;

    // True when the absolute, resolved `path` lies on a network file system: the mount with the longest
    // mount point that contains it decides (the later one of equal mount points, which covers the other).
    bool isOnNetworkMount(const std::string& path) const;

    // nfs, cifs, 9p, ..., and fuse mounts whose type names a network file system ("fuse.sshfs").
    static bool isNetworkType(const std::string& type);

private:
    std::vector<Mount> mounts_;
};

} // namespace vantorel::platform
