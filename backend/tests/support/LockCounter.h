#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::test {

// Counts blocking lock acquisitions (pthread_mutex_lock, pthread_mutex_timedlock, pthread_rwlock_rdlock
// and pthread_rwlock_wrlock, which std::mutex, std::shared_mutex and Poco's mutexes come down to) on the
// calling thread while the object lives: proves that a path never waits for another thread. Try-locks are
// not counted. The counting replaces those functions for the whole test executable, so its source
// (support/interposed/LockCounter.cpp) is built only into the tests that include this header.
class LockCounter {
public:
    LockCounter() noexcept;
    std::size_t count() const noexcept;

private:
    std::uint64_t start_;
};

} // namespace vantorel::test
