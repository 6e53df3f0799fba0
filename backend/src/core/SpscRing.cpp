#include "core/SpscRing.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vantorel {

SpscRing::SpscRing(std::uint64_t cap, float* samples) noexcept : capacity(cap), mask(cap - 1), buffer(samples) {}

SpscRing::~SpscRing() {
    delete[] buffer;
}

std::unique_ptr<SpscRing> makeSpscRing(std::int32_t capacity) {
    if (capacity < 0) throw std::length_error("SpscRing: negative capacity");
    const auto slots = static_cast<std::uint64_t>(capacity);
    std::unique_ptr<float[]> samples(new float[slots]());
    // alignas on the class makes this an aligned allocation.
    std::unique_ptr<SpscRing> ring(new SpscRing(slots, samples.get()));
    samples.release();
    return ring;
}

// Both copies run as at most two contiguous pieces: up to the end of the slots, then from slot 0.

std::size_t SpscRing::write(const float* in, std::size_t count) noexcept {
    const std::uint64_t w = writeTotal.load(std::memory_order_relaxed);
    const std::uint64_t r = readTotal.load(std::memory_order_acquire);  // slots the consumer has left
    const std::uint64_t free = capacity - (w - r);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, free));
    if (n == 0) return 0;
    const std::size_t start = static_cast<std::size_t>(w & mask);
    const std::size_t first = std::min<std::size_t>(n, static_cast<std::size_t>(capacity) - start);
    std::memcpy(buffer + start, in, first * sizeof(float));
    std::memcpy(buffer, in + first, (n - first) * sizeof(float));
    writeTotal.store(w + n, std::memory_order_release);  // publishes the samples
    return n;
}

std::size_t SpscRing::read(float* dst, std::size_t n) noexcept {
    const std::uint64_t r = readTotal.load(std::memory_order_relaxed);
    const std::uint64_t w = writeTotal.load(std::memory_order_acquire);  // samples the producer published
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, w - r));
    if (got == 0) return 0;
    const std::size_t start = static_cast<std::size_t>(r & mask);
    const std::size_t first = std::min<std::size_t>(got, static_cast<std::size_t>(capacity) - start);
    std::memcpy(dst, buffer + start, first * sizeof(float));
    std::memcpy(dst + first, buffer, (got - first) * sizeof(float));
    readTotal.store(r + got, std::memory_order_release);  // hands the slots back to the producer
    return got;
}

std::size_t SpscRing::filled() const noexcept {
    // readTotal first: a writeTotal read after it can only be larger, so the difference never wraps.
    const std::uint64_t r = readTotal.load(std::memory_order_acquire);
    const std::uint64_t w = writeTotal.load(std::memory_order_acquire);
    return static_cast<std::size_t>(std::min<std::uint64_t>(w - r, capacity));
}

} // namespace vantorel
