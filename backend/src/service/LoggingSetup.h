#pragma once

#include "service/ServiceConfig.h"

#include <string>

namespace vantorel {

// Adds the rotating log file beside the console channel on every logger and applies the configured
// level, from the "logging." keys. A "logging.file" of "none", "off" or "-" (any case, blanks around
// allowed) keeps the console only, and so does any failure to set the file up; in those cases the
// level is not applied either; a name held by something other than a regular file (a folder, a device,
// a pipe) is one of those failures. The file channel sits behind a GuardedLogFile, so a line the file
// cannot take is dropped and counted, never thrown at the caller. Messages go to "vantorel.app".
// Returns the path of the log file, or an empty text when no file channel was installed.
std::string setupLogging(const ServiceConfig& config, const std::string& rootDir);

// Tells the console how many lines the log file set up last dropped since its last report
// (GuardedLogFile::reportDropped); nothing without one. For the stop, before its last line.
void reportDroppedLogLines();

} // namespace vantorel
