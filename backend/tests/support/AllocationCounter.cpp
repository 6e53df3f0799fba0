/*
 * Replaces every global operator new and delete form with malloc, aligned_alloc and free, and
 * counts each allocation twice: in a thread-local counter and in a process-wide atomic.
 * AllocationCounter takes a snapshot of the thread-local count when it is built, and count returns
 * the growth since then, so it sees only its own thread. processAllocations reads the atomic for
 * sections that run on other threads. Frees are not counted.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t threadAllocations = 0;
std::atomic<std::uint64_t> allAllocations{0};

// The count rises before the attempt, so a failed allocation counts too. Size 0 becomes 1 byte. A
// failure throws bad_alloc, which the nothrow overloads turn into nullptr.
void* countedAllocate(std::size_t size) {
    ++threadAllocations;
    // Relaxed order is enough for a plain tally that orders no other memory.
    allAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++threadAllocations;
    allAllocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes at alignment 64
    // rounds to 128.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAllocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
// free releases memory from both malloc and aligned_alloc, so every delete form shares it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vantorel::test {

AllocationCounter::AllocationCounter() noexcept : start_(threadAllocations) {}

std::size_t AllocationCounter::count() const noexcept {
    // Unsigned difference; the object must be read on the thread that built it.
    return static_cast<std::size_t>(threadAllocations - start_);
}

std::uint64_t processAllocations() noexcept {
    return allAllocations.load(std::memory_order_relaxed);
}

} // namespace vantorel::test
