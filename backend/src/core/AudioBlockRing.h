#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

// Finished blocks of audio on their way from the audio thread to one consumer (the recorder or one
// stream connection), about two seconds of them at most. Every slot's room is reserved up front, so
// the audio thread's push never allocates; a full ring refuses the block and counts it, so the audio
// thread never waits. A popped block is handed over by exchanging buffers, not copied.
//
// No lock of its own: each ring belongs to one consumer and every call is made under that consumer's
// mutex (the audio thread only try-locks it and skips the consumer when it is busy).
class AudioBlockRing {
public:
    // Sizes the ring for about two seconds of blocks (16 to 512 slots, each with room for
    // blockFrames x channels samples) and empties it; the overrun count is kept. Zero means 48000 Hz,
    // 256 frames and 2 channels. Allocates: consumer side only.
    void configure(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    // Audio thread: stores a copy of n interleaved samples with their tag (the block's channel count).
    // Refuses, counting an overrun, when the ring is unconfigured or full or the block does not fit a
    // slot: a block is never truncated. Never allocates. The samples of refused blocks are remembered
    // with the next block stored, so that the consumer learns where its stream of blocks has a gap.
    bool push(const float* samples, std::size_t n, std::int32_t tag) noexcept;

    // Audio thread: `samples` were lost before the next block without reaching the ring at all (the
    // producer skipped it while the consumer held its mutex); counted like refused ones.
    void countLost(std::uint64_t samples) noexcept { lostPending_ += samples; }

    // Consumer: moves the oldest block into `block` (exchanging storage with its slot) and its tag into
    // `tag`. False, with both left as they were, when the ring is empty. Reserves room in `block` only
    // when it has less than a slot's room, so a consumer that keeps its buffer allocates once.
    bool pop(std::vector<float>& block, std::int32_t& tag);
    // The same, with the samples lost just before this block (refused or skipped since the block
    // before it was stored) in `lostBefore`: 0 when the block follows the one before without a gap.
    bool pop(std::vector<float>& block, std::int32_t& tag, std::uint64_t& lostBefore);

    // Consumer: drops every block held (slots keep their room), so the next push starts an empty ring;
    // losses counted so far are forgotten with them.
    void clear() noexcept;

    std::uint64_t count() const noexcept { return count_; }
    std::size_t slotCount() const noexcept { return slots_.size(); }
    std::uint64_t slotSamples() const noexcept { return slotSamples_; }
    std::uint64_t overruns() const noexcept { return overruns_; }

private:
    std::vector<std::vector<float>> slots_;
    std::vector<std::int32_t> tags_;
    std::vector<std::uint64_t> lostBefore_;   // per slot: samples lost just before its block
    std::uint64_t readIndex_ = 0;    // slot of the oldest block held
    std::uint64_t count_ = 0;        // blocks held
    std::uint64_t slotSamples_ = 0;  // room reserved per slot
    std::uint64_t overruns_ = 0;     // refused pushes since creation
    std::uint64_t lostPending_ = 0;  // samples lost since the last stored block
};

} // namespace vantorel
