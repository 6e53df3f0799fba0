#pragma once

#include <cstddef>
#include <string>

// The one rule for putting text that a client chose into a log line. It sits in the core library
// because both the web control (message types, paths) and the engine (device and API names of the
// device requests) log such text.

namespace vantorel {

// Makes client-supplied text safe for a log line: at most maxBytes bytes (never splitting a UTF-8
// character), control bytes and DEL replaced by '?', and "..." appended when the text was cut.
std::string sanitizeForLog(const std::string& text, std::size_t maxBytes);

} // namespace vantorel
