#include "core/AudioBlockRing.h"

#include <algorithm>
#include <cmath>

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

    readIndex_ = 0;
    count_ = 0;
    lostPending_ = 0;
    try {
        slots_.resize(blocks);
        for (auto& slot : slots_) {
            slot.clear();
            if (slot.capacity() < samples) slot.reserve(samples);
        }
        tags_.assign(blocks, 0);
        lostBefore_.assign(blocks, 0);
    } catch (...) {
        // Leave a ring that refuses every push rather than one with half-reserved slots.
        slots_.clear();
        tags_.clear();
        lostBefore_.clear();
        slotSamples_ = 0;
        throw;
    }
    slotSamples_ = samples;
}

bool AudioBlockRing::push(const float* samples, std::size_t n, std::int32_t tag) noexcept {
    const std::size_t slotCount = slots_.size();
    if (slotCount == 0 || count_ == slotCount || n > slotSamples_) {
        ++overruns_;
        lostPending_ += n;
        return false;
    }
    const auto target = static_cast<std::size_t>((readIndex_ + count_) % slotCount);
    std::vector<float>& slot = slots_[target];
    if (slot.capacity() < n) {
        ++overruns_;
        lostPending_ += n;
        return false;
    }
    slot.assign(samples, samples + n);  // within the reserved room: no allocation
    tags_[target] = tag;
    lostBefore_[target] = lostPending_;
    lostPending_ = 0;
    ++count_;
    return true;
}

bool AudioBlockRing::pop(std::vector<float>& block, std::int32_t& tag) {
    std::uint64_t lostBefore = 0;
    return pop(block, tag, lostBefore);
}

bool AudioBlockRing::pop(std::vector<float>& block, std::int32_t& tag, std::uint64_t& lostBefore) {
    if (count_ == 0) return false;
    // Reserve before touching anything, so a failed allocation leaves ring and buffer as they were.
    if (block.capacity() < slotSamples_) block.reserve(slotSamples_);
    block.clear();
    const auto index = static_cast<std::size_t>(readIndex_);
    block.swap(slots_[index]);  // the slot keeps the consumer's emptied buffer for the next push
    tag = tags_[index];
    lostBefore = lostBefore_[index];
    --count_;
    readIndex_ = (readIndex_ + 1) % slots_.size();
    return true;
}

void AudioBlockRing::clear() noexcept {
    for (auto& slot : slots_) slot.clear();
    readIndex_ = 0;
    count_ = 0;
    lostPending_ = 0;
}

} // namespace vantorel
