#include "core/AudioBlockRing.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vantorel {

void AudioBlockRing::configure(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels) {
    if (blockFrames == 0) blockFrames = 256;
    if (channels == 0) channels = 2;
    if (sampleRate == 0) sampleRate = 48000;

    // About two seconds of blocks; at least 16 so very large blocks still ride out a stalled consumer,
    // at most 512 so tiny blocks do not multiply the memory.
    const double wanted = std::ceil(2.0 * static_cast<double>(sampleRate) / static_cast<double>(blockFrames));
    const auto blocks = static_cast<std::size_t>(std::clamp(wanted, 16.0, 512.0));
    const std::uint64_t samples = static_cast<std::uint64_t>(blockFrames) * channels;

    // No push may run while the slots change: new ones are refused, and one under way (a copy of one
    // block) is waited out.
    accepting_.store(false, std::memory_order_seq_cst);
    while (pushing_.load(std::memory_order_seq_cst)) std::this_thread::yield();

    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
    lost_.store(0, std::memory_order_relaxed);
    lostSeen_ = 0;
    try {
        slots_.resize(blocks);
        for (auto& slot : slots_) {
            slot.clear();
            if (slot.capacity() < samples) slot.reserve(samples);
        }
        tags_.assign(blocks, 0);
        lostAtPush_.assign(blocks, 0);
    } catch (...) {
        // Leave a ring that refuses every push rather than one with half-reserved slots.
        slots_.clear();
        tags_.clear();
        lostAtPush_.clear();
        slotSamples_ = 0;
        accepting_.store(true, std::memory_order_seq_cst);
        throw;
    }
    slotSamples_ = samples;
    accepting_.store(true, std::memory_order_seq_cst);
}

bool AudioBlockRing::refuse(std::size_t n) noexcept {
    overruns_.fetch_add(1, std::memory_order_relaxed);
    lost_.fetch_add(n, std::memory_order_relaxed);
    return false;
}

bool AudioBlockRing::push(const float* samples, std::size_t n, std::int32_t tag) noexcept {
    pushing_.store(true, std::memory_order_seq_cst);
    if (!accepting_.load(std::memory_order_seq_cst)) {
        pushing_.store(false, std::memory_order_release);
        return refuse(n);
    }
    const std::size_t slotCount = slots_.size();
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished with the slot it gave back before its index moved.
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    bool stored = false;
    if (slotCount != 0 && written - read < slotCount && n <= slotSamples_) {
        const auto target = static_cast<std::size_t>(written % slotCount);
        std::vector<float>& slot = slots_[target];
        if (slot.capacity() >= n) {
            slot.assign(samples, samples + n);  // within the reserved room: no allocation
            tags_[target] = tag;
            lostAtPush_[target] = lost_.load(std::memory_order_relaxed);
            // Release: the consumer sees the slot whole once it sees the index.
            written_.store(written + 1, std::memory_order_release);
            stored = true;
        }
    }
    pushing_.store(false, std::memory_order_release);
    return stored || refuse(n);
}

bool AudioBlockRing::pop(std::vector<float>& block, std::int32_t& tag) {
    std::uint64_t lostBefore = 0;
    return pop(block, tag, lostBefore);
}

bool AudioBlockRing::pop(std::vector<float>& block, std::int32_t& tag, std::uint64_t& lostBefore) {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    if (written_.load(std::memory_order_acquire) == read) return false;
    // Reserve before touching anything, so a failed allocation leaves ring and buffer as they were.
    if (block.capacity() < slotSamples_) block.reserve(slotSamples_);
    block.clear();
    const auto index = static_cast<std::size_t>(read % slots_.size());
    block.swap(slots_[index]);  // the slot keeps the consumer's emptied buffer for the next push
    tag = tags_[index];
    const std::uint64_t lostAtPush = lostAtPush_[index];
    lostBefore = lostAtPush - std::min(lostSeen_, lostAtPush);
    lostSeen_ = std::max(lostSeen_, lostAtPush);
    // Release: the producer reuses the slot only after the exchange above.
    read_.store(read + 1, std::memory_order_release);
    return true;
}

void AudioBlockRing::clear() noexcept {
    // Losses first: a block stored after this reads carries only what was lost after it.
    lostSeen_ = lost_.load(std::memory_order_relaxed);
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

std::uint64_t AudioBlockRing::count() const noexcept {
    // The consumer's index first: the producer's only grows, so the difference never goes below 0.
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    return written_.load(std::memory_order_acquire) - read;
}

} // namespace vantorel
