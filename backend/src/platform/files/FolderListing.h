#pragma once

#include <string>
#include <vector>

// The file-system questions of the folder browser, answered by the system.

namespace vantorel::platform {

// The absolute path with symbolic links and ".." followed. When its end does not exist, the missing part
// is kept after the resolved existing folder above it, so that the mount it would lie on is still known.
std::string resolvePath(const std::string& absolutePath);

// True when the path names a folder (links followed).
bool isFolder(const std::string& path);

// The names of the folder's visible sub-folders (links to folders included; dot-folders are hidden),
// sorted by bytes. An entry whose attributes cannot be read is left out. Throws std::system_error when
// the folder cannot be read.
std::vector<std::string> visibleSubFolders(const std::string& folder);

} // namespace vantorel::platform
