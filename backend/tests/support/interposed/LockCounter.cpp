// The executable's own definitions of the blocking lock functions come first in symbol lookup, so every
// call from the program and the libraries it loads lands here, is counted for its thread and goes on to
// the C library's function. Built only into the tests that include support/LockCounter.h.
#include "support/LockCounter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

// Plain zero-initialised thread-local storage of the executable: reading it takes no lock and no
// allocation, whichever thread locks first.
thread_local std::uint64_t threadLocks = 0;

template <typename Function>
Function next(std::atomic<Function>& cache, const char* name) noexcept {
    Function function = cache.load(std::memory_order_acquire);
    if (!function) {
        function = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        if (!function) std::abort(); // without the real function nothing could lock at all
        cache.store(function, std::memory_order_release);
    }
    return function;
}

using MutexLock = int (*)(pthread_mutex_t*);
using MutexTimedLock = int (*)(pthread_mutex_t*, const struct timespec*);
using RwLock = int (*)(pthread_rwlock_t*);

std::atomic<MutexLock> realMutexLock{nullptr};
std::atomic<MutexTimedLock> realMutexTimedLock{nullptr};
std::atomic<RwLock> realRdLock{nullptr};
std::atomic<RwLock> realWrLock{nullptr};

} // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    ++threadLocks;
    return next(realMutexLock, "pthread_mutex_lock")(mutex);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* until) {
    ++threadLocks;
    return next(realMutexTimedLock, "pthread_mutex_timedlock")(mutex, until);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    ++threadLocks;
    return next(realRdLock, "pthread_rwlock_rdlock")(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    ++threadLocks;
    return next(realWrLock, "pthread_rwlock_wrlock")(lock);
}

} // extern "C"

namespace vantorel::test {

LockCounter::LockCounter() noexcept : start_(threadLocks) {}

std::size_t LockCounter::count() const noexcept {
    return static_cast<std::size_t>(threadLocks - start_);
}

} // namespace vantorel::test
