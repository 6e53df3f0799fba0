#pragma once

#include <string>

namespace vantorel::platform {

// Names the calling thread for the system's tools (ps, top, gdb, core dumps). Linux keeps at most 15
// characters of a thread name, so a longer name is cut there; log lines and death reports keep using
// the full name. Best effort: a name the system refuses leaves the thread unnamed.
void nameCurrentThread(const std::string& name) noexcept;

// The calling thread's system name, empty when it cannot be read (for tests and reports).
std::string currentThreadName();

} // namespace vantorel::platform
