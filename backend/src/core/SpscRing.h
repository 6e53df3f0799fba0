#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace vantorel {

// Lock-free ring of interleaved float samples between the input callback (the one producer) and the
// output callback (the one consumer) when input and output run as separate streams. Neither side ever
// waits: a full ring stores what fits and the producer counts the rest as an input overflow; an empty
// ring hands out fewer samples than asked for.
//
// The counters only grow (sample n lives in slot n & mask), so filled = writeTotal - readTotal needs no
// wrap handling. Each counter has one writer and sits on its own cache line: the two audio threads
// otherwise keep invalidating each other's line on every block.
class alignas(64) SpscRing {
public:
    static constexpr std::size_t kCacheLine = 64;

    ~SpscRing();
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer: stores min(count, free) samples and returns how many it stored. When that is less than
    // count the rest of the block is dropped; the caller counts one overflow for the block.
    std::size_t write(const float* in, std::size_t count) noexcept;

    // Consumer: moves min(n, filled) samples into dst and returns how many it moved.
    std::size_t read(float* dst, std::size_t n) noexcept;

    // Samples held, for the consumer's prefill and drift control.
    std::size_t filled() const noexcept;

    const std::uint64_t capacity;  // number of slots, a power of two
    const std::uint64_t mask;      // capacity - 1
    float* const buffer;           // capacity samples, owned

    alignas(kCacheLine) std::atomic<std::uint64_t> writeTotal{0};  // written by the producer only
    alignas(kCacheLine) std::atomic<std::uint64_t> readTotal{0};   // written by the consumer only

private:
    SpscRing(std::uint64_t capacity, float* buffer) noexcept;
    friend std::unique_ptr<SpscRing> makeSpscRing(std::int32_t capacity);
};

// Creates a ring of `capacity` zeroed samples; the capacity must be a power of two (the engine passes
// 32768) and is not checked. A negative capacity throws std::length_error.
std::unique_ptr<SpscRing> makeSpscRing(std::int32_t capacity);

// The counters must not share a cache line with each other or with the fields before them; the
// object's own alignment keeps anything outside it off their lines.
static_assert(std::is_standard_layout_v<SpscRing>);
static_assert(alignof(SpscRing) == SpscRing::kCacheLine);
static_assert(offsetof(SpscRing, writeTotal) % SpscRing::kCacheLine == 0);
static_assert(offsetof(SpscRing, writeTotal) >= offsetof(SpscRing, buffer) + sizeof(float*));
static_assert(offsetof(SpscRing, readTotal) - offsetof(SpscRing, writeTotal) >= SpscRing::kCacheLine);
static_assert(sizeof(SpscRing) - offsetof(SpscRing, readTotal) >= SpscRing::kCacheLine);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

} // namespace vantorel
