#include "vst/VstManager.h"

#include <algorithm>

namespace vantorel {

void VstManager::processSlot(int slot, const float* in, float* out, uint32_t frames,
                             uint32_t channels) noexcept {
    if (slot < 1 || slot > kSlotCount || in == nullptr || out == nullptr) return;
    const uint64_t ticket = callTicket_.load(std::memory_order_relaxed) + 1;
    callTicket_.store(ticket, std::memory_order_relaxed);
    lastTicket_[slot - 1].store(ticket, std::memory_order_relaxed);
    // No plug-in can sit in a slot yet: the slot is a plain pass-through of the block as it is.
    if (in != out) std::copy_n(in, static_cast<std::size_t>(frames) * channels, out);
}

void VstManager::setAudioFormat(double sampleRate, int32_t blockSize) {
    sampleRate_.store(sampleRate > 0.0 ? sampleRate : kDefaultSampleRate, std::memory_order_relaxed);
    blockSize_.store(blockSize > 0 ? blockSize : kDefaultBlockSize, std::memory_order_relaxed);
}

uint64_t VstManager::lastCallTicket(int slot) const noexcept {
    if (slot < 1 || slot > kSlotCount) return 0;
    return lastTicket_[slot - 1].load(std::memory_order_relaxed);
}

} // namespace vantorel
