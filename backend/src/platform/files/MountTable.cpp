/*
 * Parses the kernel's mountinfo lines into mount point, type and source, undoing their octal
 * escapes. It then answers two questions: which mount points count as drives, and which mount
 * decides whether a path is on a network file system. The file that current() reads lives in a
 * process-wide override guarded by a mutex; it is copied out under the lock and read after the
 * lock is released. Network types are matched against two fixed name lists, one for kernel types
 * and one for the name after "fuse.".
 */
#include "platform/files/MountTable.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace vantorel::platform {

namespace {

constexpr const char* kKernelTable = "/proc/self/mountinfo";

// Guards sourceOverride between setSourceForTesting and current(), which may run on different
// threads.
std::mutex sourceMutex;
std::string sourceOverride; // guarded by sourceMutex

// Network file systems by their kernel type, and by the name a fuse helper gives after "fuse.".
constexpr std::array<std::string_view, 13> kNetworkTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs", "ncpfs", "lustre", "davfs", "webdav"};
constexpr std::array<std::string_view, 11> kNetworkFuseTypes = {
    "sshfs", "s3fs", "rclone", "glusterfs", "cephfs", "davfs2", "curlftpfs", "gcsfuse", "smbnetfs", "nfs", "goofys"};

bool isOneOf(std::string_view name, const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The check needs three characters after the backslash; all three must be octal digits.
        // "/mnt/my\040disk" becomes "/mnt/my disk", and any other backslash is kept as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// True when `path` is `mountPoint` or lies below it (whole components only: /mnt/a is not under /mnt/ab).
bool contains(const std::string& mountPoint, const std::string& path) {
    // The root contains every path; the component check below would reject "/a", whose second
    // character is no '/'.
    if (mountPoint == "/") return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

} // namespace

bool MountTable::isNetworkType(const std::string& type) {
    constexpr std::string_view fusePrefix = "fuse.";
    if (type.compare(0, fusePrefix.size(), fusePrefix) == 0) {
        return isOneOf(std::string_view(type).substr(fusePrefix.size()), kNetworkFuseTypes);
    }
    return isOneOf(std::string_view(type), kNetworkTypes);
}

MountTable MountTable::parse(const std::string& text) {
    MountTable table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional fields...] - type source superoptions
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string field;
        while (fields >> field) parts.push_back(field);
        // The optional fields vary in number, so type and source are taken after the lone "-"
        // field rather than at fixed places. At least six fields must come before it and two after
        // it.
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 5 || separator == parts.end() || separator - parts.begin() < 6 ||
            parts.end() - separator < 3) {
            continue;
        }
        Mount mount;
        mount.mountPoint = unescape(parts[4]);
        mount.type = unescape(*(separator + 1));
        mount.source = unescape(*(separator + 2));
        // Entries whose mount point is not absolute are skipped, so every mount kept can be
        // compared by prefix.
        if (mount.mountPoint.empty() || mount.mountPoint[0] != '/') continue;
        table.mounts_.push_back(std::move(mount));
    }
    return table;
}

MountTable MountTable::read(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives the empty table rather than an error.
    if (!in) return MountTable{};
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

MountTable MountTable::current() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        // The path is copied under the lock and read outside it, so a slow read never holds up
        // setSourceForTesting.
        path = sourceOverride.empty() ? std::string(kKernelTable) : sourceOverride;
    }
    return read(path);
}

void MountTable::setSourceForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    sourceOverride = path;
}

std::vector<std::string> MountTable::drives() const {
    // "/" always comes first, even when the table lacks it. The find keeps each mount point once
    // when stacked mounts repeat it.
    std::vector<std::string> list{"/"};
    for (const Mount& mount : mounts_) {
        // A source beginning with "/dev/" is taken for a block device.
        const bool isDrive = mount.source.compare(0, 5, "/dev/") == 0 || isNetworkType(mount.type);
        if (!isDrive) continue;
        if (std::find(list.begin(), list.end(), mount.mountPoint) != list.end()) continue;
        list.push_back(mount.mountPoint);
    }
    return list;
}

bool MountTable::isOnNetworkMount(const std::string& path) const {
    const Mount* deciding = nullptr;
    for (const Mount& mount : mounts_) {
        if (!contains(mount.mountPoint, path)) continue;
        // >= lets a later mount of the same point replace an earlier one. Example: /mnt as ext4
        // and /mnt/share as nfs4, path /mnt/share/x: the nfs4 mount decides, so the path is on the
        // network.
        if (deciding == nullptr || mount.mountPoint.size() >= deciding->mountPoint.size()) deciding = &mount;
    }
    // A path under no mount point, as with an empty table, counts as local.
    return deciding != nullptr && isNetworkType(deciding->type);
}

} // namespace vantorel::platform
