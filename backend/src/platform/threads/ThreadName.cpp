#include "platform/threads/ThreadName.h"

#include <pthread.h>

namespace vantorel::platform {

namespace {
// The kernel's limit on a thread name (16 bytes with the terminating zero).
constexpr std::size_t kMaxThreadNameLength = 15;
} // namespace

void nameCurrentThread(const std::string& name) noexcept {
    char shortName[kMaxThreadNameLength + 1] = {};
    name.copy(shortName, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName);
}

std::string currentThreadName() {
    char name[kMaxThreadNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

} // namespace vantorel::platform
