#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

// Finished blocks of audio on their way from the audio thread to one consumer (the recorder or one
// stream connection), about two seconds of them at most. Every slot's room is reserved up front, so
// the audio thread's push never allocates; a full ring refuses the block and counts it, so the audio
// thread never waits. A popped block is handed over by exchanging buffers, not copied.
//
// One producer and one consumer, with no lock between them: the producer (the audio thread) pushes and
// counts losses while the consumer pops, clears and reads the counts, each side publishing its index
// with release and reading the other's with acquire. Configuring is the consumer side's too (under the
// consumer's own mutex where it has one, like the pops): it waits for a push under way to end, which
// takes at most one block's copy, and refuses the pushes that come while it works.
class AudioBlockRing {
public:
    AudioBlockRing() = default;
    AudioBlockRing(const AudioBlockRing&) = delete;
    AudioBlockRing& operator=(const AudioBlockRing&) = delete;

    // Sizes the ring for about two seconds of blocks (16 to 512 slots, each with room for
    // blockFrames x channels samples) and empties it; the overrun count is kept. Zero means 48000 Hz,
    // 256 frames and 2 channels. Allocates: consumer side only.
    void configure(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    // Producer: stores a copy of n interleaved samples with their tag (the block's channel count).
    // Refuses, counting an overrun, when the ring is unconfigured, full or being configured, or the block
    // does not fit a slot: a block is never truncated. Never allocates, never waits. The samples of
    // refused blocks are remembered with the next block stored, so that the consumer learns where its
    // stream of blocks has a gap.
    bool push(const float* samples, std::size_t n, std::int32_t tag) noexcept;

    // Producer: `samples` were lost before the next block without reaching the ring at all (the
    // producer skipped it); counted like refused ones.
    void countLost(std::uint64_t samples) noexcept { lost_.fetch_add(samples, std::memory_order_relaxed); }

    // Consumer: moves the oldest block into `block` (exchanging storage with its slot) and its tag into
    // `tag`. False, with both left as they were, when the ring is empty. Reserves room in `block` only
    // when it has less than a slot's room, so a consumer that keeps its buffer allocates once.
    bool pop(std::vector<float>& block, std::int32_t& tag);
    // The same, with the samples lost just before this block (refused or skipped since the block
    // before it was stored) in `lostBefore`: 0 when the block follows the one before without a gap.
    bool pop(std::vector<float>& block, std::int32_t& tag, std::uint64_t& lostBefore);

    // Consumer: drops every block held (slots keep their room), so the next pop finds only what is
    // pushed after it; losses counted so far are forgotten with them.
    void clear() noexcept;

    // Blocks held; exact on the consumer's side, a moment's view on any other.
    std::uint64_t count() const noexcept;
    std::size_t slotCount() const noexcept { return slots_.size(); }
    std::uint64_t slotSamples() const noexcept { return slotSamples_; }
    std::uint64_t overruns() const noexcept { return overruns_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kCacheLine = 64;

    bool refuse(std::size_t n) noexcept;

    std::vector<std::vector<float>> slots_;
    std::vector<std::int32_t> tags_;
    std::vector<std::uint64_t> lostAtPush_;   // per slot: the samples lost in all, when its block was stored
    std::uint64_t slotSamples_ = 0;           // room reserved per slot
    std::uint64_t lostSeen_ = 0;              // consumer: the losses the blocks it took (or dropped) carried

    // Each index has one writer and a cache line of its own.
    alignas(kCacheLine) std::atomic<std::uint64_t> written_{0};   // blocks ever stored; the producer's
    alignas(kCacheLine) std::atomic<std::uint64_t> read_{0};      // blocks ever taken or dropped; the consumer's
    alignas(kCacheLine) std::atomic<std::uint64_t> lost_{0};      // samples lost in all; the producer's
    std::atomic<std::uint64_t> overruns_{0};                      // refused pushes since creation
    // The producer's push under way and configure's refusal of new ones: each side sets its own flag and
    // then reads the other's (both sequentially consistent), so one of them always sees the other.
    std::atomic<bool> pushing_{false};
    std::atomic<bool> accepting_{true};
};

} // namespace vantorel
