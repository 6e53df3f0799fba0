#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::test {

// Counts heap allocations made through operator new (the test executables replace the global
// operator new) on the calling thread while the object lives: proves a path allocates nothing.
class AllocationCounter {
public:
    AllocationCounter() noexcept;
    std::size_t count() const noexcept;

private:
    std::uint64_t start_;
};

// Allocations made by every thread of the process since it started; take the difference around a
// section that runs on another thread (an audio callback thread, say).
std::uint64_t processAllocations() noexcept;

} // namespace vantorel::test
