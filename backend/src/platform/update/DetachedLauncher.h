#pragma once

#include <sys/types.h>

#include <string>

namespace vantorel::platform {

// Starts `path` (no shell, no arguments) detached from the service, as the account `uid`: a fresh
// environment from that account (HOME, USER, LOGNAME, SHELL, a fixed PATH, XDG_RUNTIME_DIR and, when
// given, DISPLAY), a new session with no terminal, the service's working folder, standard streams on
// /dev/null and no other descriptor. The intermediate child is reaped at once; the program itself is
// never waited for. When `uid` is the service's own account, no switch is made. Returns 0 once the
// program was executed, else the error number of the step that failed (the account's lookup, the
// fork, the switch of groups and ids, or the exec itself).
int launchDetached(const std::string& path, uid_t uid, const std::string& display);

} // namespace vantorel::platform
