#pragma once

#include <atomic>
#include <cstdint>

namespace vantorel {

// How the chain runs a stage in this block: off, on as in the block before, or on again after it ran off
// (its first block back).
enum class StageRun : uint8_t { Off, On, Resuming };

// A request from a control thread to the audio thread: "clear this stage's memories (or reset its
// controller) before you use them again". Memories, envelopes and controller state belong to the audio
// thread, so while audio runs a setter or stage switch never writes them itself: it posts a request,
// and the chain carries it out at the start of the stage's next block. While audio is stopped the
// control thread resets the state directly and need not post.
//
// Posting counts up a sequence; the audio thread remembers the last sequence it served, so several
// posts before one block collapse into one reset and none is lost.
struct StageRequest {
    uint32_t posted = 0;   // written by control threads (atomically)
    uint32_t served = 0;   // audio thread only

    void post() noexcept { std::atomic_ref<uint32_t>(posted).fetch_add(1, std::memory_order_release); }

    // Audio thread: true once for every batch of posts not yet served. The acquire pairs with post()
    // so that whatever the poster wrote before posting (new coefficients, say) is visible here.
    bool take() noexcept {
        const uint32_t now = std::atomic_ref<uint32_t>(posted).load(std::memory_order_acquire);
        if (now == served) return false;
        served = now;
        return true;
    }

    // For the clear a switch-off posts: carried out in the block the stage comes back on, before it runs,
    // so that it starts afresh (and never in the block it fades out in, which still plays what it holds).
    // Posts found while the stage runs on were undone before the chain saw the stage off: they are
    // withdrawn, since clearing a stage that is heard would cut the programme. While it is off they wait.
    bool takeOnResume(StageRun run) noexcept {
        if (run == StageRun::Off) return false;
        return take() && run == StageRun::Resuming;
    }

    // Engine start resets every stage anyway: forget requests posted before it, from control or audio
    // thread alike while no audio runs.
    void discard() noexcept { served = std::atomic_ref<uint32_t>(posted).load(std::memory_order_acquire); }
};

} // namespace vantorel
