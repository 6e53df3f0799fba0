#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantorel::platform {

void lowerCurrentThreadPriority() noexcept {
    // On Linux the nice value belongs to the thread when addressed by its thread id.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, 5);
}

} // namespace vantorel::platform
