#pragma once

namespace vantorel::platform {

// Switches the console to UTF-8 for the log lines the program writes there. Linux terminals take the
// bytes as they are (the locale decides), so there is nothing to switch.
inline void useUtf8Console() noexcept {}

} // namespace vantorel::platform
