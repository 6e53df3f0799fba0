#pragma once

#include <cstddef>
#include <string>

// The one rule for putting text that a client chose into a log line. It sits in the core library
// because both the web control (message types, paths) and the engine (device and API names of the
// device requests) log such text.

namespace vantorel {

// A client-chosen path (a folder, a plug-in file) is shown in a log line cut to this many bytes: the
// system's longest path, so that only a path no file can have is cut.
inline constexpr std::size_t kLoggedPathBytes = 4096;

// Makes client-supplied text safe for a log line: at most maxBytes bytes (never splitting a UTF-8
// character), "..." appended when the text was cut, and every byte that could break the line or the
// file's encoding replaced by '?': control bytes, DEL, the C1 controls and the line and paragraph
// separators (a reader may start a new line at any of them), and each byte of a sequence that is not
// valid UTF-8 (a stray continuation byte, an overlong form, a surrogate, a cut-off character).
std::string sanitizeForLog(const std::string& text, std::size_t maxBytes);

} // namespace vantorel
