#pragma once

#include <exception>
#include <string>

namespace vantorel {

// Why a write of the stored state failed: the library's words (its log lines, and every client that reads
// them), and beside them a reason code that a browser words in its own language: the system error codes
// of systemErrorCode ("no_space", "read_only", "permission", "io", ...) for a file or a database the
// system refused, "busy" for a database another process holds locked, "cannot_open" for one that cannot
// be opened, "unusable_at_start" for a file the service could neither read nor move aside when it started;
// empty for any other cause, which the browser shows in the library's words alone.
struct StorageFailure {
    std::string text;
    std::string code;

    bool empty() const noexcept { return text.empty(); }
};

// The failure an exception of a write tells: a library error's display text, any other error's own.
StorageFailure storageFailureOf(const std::exception& error);

} // namespace vantorel
