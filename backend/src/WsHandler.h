#pragma once

#include <cstddef>
#include <string>

namespace vantorel {

// Makes client-supplied text safe for a log line: at most maxBytes bytes (never splitting a UTF-8
// character), control bytes and DEL replaced by '?', and "..." appended when the text was cut.
std::string sanitizeForLog(const std::string& text, std::size_t maxBytes);

} // namespace vantorel
