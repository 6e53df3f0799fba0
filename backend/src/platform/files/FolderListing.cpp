/*
 * Answers the folder browser's path questions with system calls: realpath resolution that keeps a
 * missing tail, a stat test for folders, and a readdir listing of sub-folders. The listing takes
 * folder-ness from the entry type when the file system supplies one, and otherwise looks at the
 * entry relative to the open folder. The unique_ptr deleter closes that folder on every exit,
 * thrown errors included.
 */
#include "platform/files/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace vantorel::platform {

namespace {

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether a folder entry is itself a folder, links followed; false when its attributes cannot be read.
bool isFolderEntry(int folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    // A link or an unknown type needs a look at its target; any other known type is no folder.
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
    struct stat info {};
    // Flags 0 make fstatat follow the link, so a link to a folder counts and a dangling one is
    // left out.
    if (::fstatat(folder, entry.d_name, &info, 0) != 0) return false;
    return S_ISDIR(info.st_mode);
}

} // namespace

std::string resolvePath(const std::string& absolutePath) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolutePath.c_str(), nullptr), &std::free);
    if (resolved) return resolved.get();
    // realpath fails when the end is missing: trailing slashes are dropped, the parent is resolved
    // recursively and the last name is appended. Example: /data/new/ with /data a link to /mnt/d
    // gives /mnt/d/new.
    std::string trimmed = absolutePath;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed == "/") return trimmed;
    const std::string parent = resolvePath(slash == 0 ? std::string("/") : trimmed.substr(0, slash));
    return (parent == "/" ? parent : parent + "/") + trimmed.substr(slash + 1);
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> visibleSubFolders(const std::string& folder) {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) throw std::system_error(errno, std::generic_category());
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on error; only errno, cleared before each call,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) throw std::system_error(errno, std::generic_category());
            break;
        }
        // Dot-folders are the system's hidden ones ("." and ".." among them).
        if (entry->d_name[0] == '.') continue;
        if (isFolderEntry(::dirfd(dir.get()), *entry)) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vantorel::platform
