#pragma once

#include <string>

namespace vantorel::platform {

// Writes `content` to `path`, creating or truncating the file so that only its owner can read or write it.
// A file that already existed with wider permissions is narrowed before anything is written into it, so
// secrets never sit in a file others can read, not even for a moment.
// Throws an exception of the Poco file family (its display text names the path and the reason) on failure.
void writeOwnerOnlyFile(const std::string& path, const std::string& content);

} // namespace vantorel::platform
