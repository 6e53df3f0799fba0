#pragma once

#include <string>

namespace vantorel::platform {

// Full path of the running executable, read from /proc/self/exe (symbolic links resolved).
// Throws Poco::SystemException when the kernel cannot tell.
std::string executablePath();

} // namespace vantorel::platform
