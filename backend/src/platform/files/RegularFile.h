#pragma once

#include <string>

namespace vantorel::platform {

// The whole content of the regular file `path` names (symbolic links followed). Anything else there (a
// folder, a pipe, a device, a socket) is refused before a byte is read: a pipe nobody writes into would
// hold the reader for good, and a device such as /dev/zero never ends. Throws Poco::FileNotFoundException
// when nothing is there, Poco::OpenFileException when it cannot be opened or is not a regular file, and
// Poco::ReadFileException when reading fails; each display text names the path and the reason.
std::string readRegularFile(const std::string& path);

} // namespace vantorel::platform
