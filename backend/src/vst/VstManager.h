#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vantorel {

// The plug-in host of the chain's eight plug-in slots ("vst1" to "vst8"). In this form no plug-in can
// be loaded yet, so every slot passes its block through unchanged; the slot processing already has
// the shape the chain calls and keeps the audio thread's rules (no lock, no allocation).
class VstManager {
public:
    static constexpr int kSlotCount = 8;
    static constexpr double kDefaultSampleRate = 48000.0;
    static constexpr int32_t kDefaultBlockSize = 256;

    VstManager() = default;
    VstManager(const VstManager&) = delete;
    VstManager& operator=(const VstManager&) = delete;

    // Processes one block of slot `slot` (1..8) from `in` to `out` (frames x channels interleaved floats;
    // the chain passes the same buffer twice). A slot without a plug-in, a slot number outside 1..8 and
    // any block that is not stereo leave the block unchanged: plug-ins are stereo, and a block of another
    // width must never be read or written past frames x channels. With distinct buffers the block is
    // copied across. Audio thread; never locks or allocates.
    void processSlot(int slot, const float* in, float* out, uint32_t frames, uint32_t channels) noexcept;

    // Stores the engine's audio format; a rate of 0 or less means 48000 Hz and a block size of 0 or less
    // 256 frames.
    void setAudioFormat(double sampleRate, int32_t blockSize);

    double sampleRate() const noexcept { return sampleRate_.load(std::memory_order_relaxed); }
    int32_t blockSize() const noexcept { return blockSize_.load(std::memory_order_relaxed); }

    // Ordinal of the last block a slot processed among all slot calls (0 = never), so the order in
    // which the chain visited the slots within a block can be read back.
    uint64_t lastCallTicket(int slot) const noexcept;

private:
    std::atomic<double> sampleRate_{kDefaultSampleRate};
    std::atomic<int32_t> blockSize_{kDefaultBlockSize};
    std::atomic<uint64_t> callTicket_{0};
    std::array<std::atomic<uint64_t>, kSlotCount> lastTicket_{};
};

} // namespace vantorel
