#pragma once

#include "vst/VstPluginInstance.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantorel {

// One queued change for a slot's plug-in: index 0 and up names a parameter (value: its new normalised
// value), index -1 a program change (value: the program number). `load` names the plug-in it was meant
// for (the slot's load count when it was queued): a change never reaches the plug-in of a later load.
struct VstParamChange {
    int32_t index = 0;
    float value = 0.0f;
    uint32_t load = 0;
};

// The plug-in call the audio thread is in while it runs a slot.
enum VstAudioCall : int32_t { kVstCallNone = 0, kVstCallQueuedChanges = 1, kVstCallProcess = 2 };

// What one plug-in slot shares with the audio thread. Everything the audio thread reads is atomic, so
// that the control threads can change it without a lock the audio thread would have to wait on.
struct VstSlotRuntime {
    static constexpr uint32_t kRingSize = 256;

    // The plug-in the audio thread may run; none while the slot is detached or empty.
    std::atomic<VstPluginInstance*> instance{nullptr};
    // True while the audio thread is inside this slot: a control thread that cleared `instance` waits
    // for it to fall before it touches the plug-in.
    std::atomic<bool> busy{false};
    // While busy: when the audio thread entered the slot (steady-clock ns) and which plug-in call it is in
    // (VstAudioCall), so that the monitor can tell a plug-in that never returns from a block from a slow
    // one. Plain relaxed stores of a clock read that costs no system call.
    std::atomic<int64_t> enteredNs{0};
    std::atomic<int32_t> audioCall{0};
    // While busy: the instance the audio thread went into, so that a call that never returns is told by
    // the plug-in it is in, not by whatever the slot holds by the time it is noticed.
    std::atomic<const VstPluginInstance*> enteredInstance{nullptr};
    std::atomic<bool> enabled{true};
    std::atomic<float> wet{1.0f};
    // The wet weight the previous block ended on: the next block ramps from it.
    std::atomic<float> lastWet{1.0f};

    // Pending changes: an entry lives at counter mod kRingSize; write - read (wrapping 32-bit
    // arithmetic) of them are pending. Producers store the entry before advancing write; the audio
    // thread takes the entries up to the write it saw and then advances read.
    std::array<VstParamChange, kRingSize> ring{};
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};
    // Serialises producers; the audio thread never takes it.
    std::mutex ringMutex;
    // Held by whoever takes entries out of the ring: the audio thread when it runs the slot (try only,
    // it never waits), or a control thread when the audio thread does not run it (audio off, a resting
    // or faulted slot), so that a change reaches the plug-in either way.
    std::atomic<bool> draining{false};
    // Counts the slot's loads; changes carry the count they were queued under. Changed only while the
    // slot is detached.
    std::atomic<uint32_t> loadCount{0};
    // steady_clock nanoseconds when the audio thread last ran the slot's plug-in; 0 never.
    std::atomic<int64_t> lastRunNs{0};

    // Control threads: stores the change and returns the write count just past it, or none when
    // kRingSize are pending (the change is dropped).
    std::optional<uint32_t> queue(int32_t index, float value, uint32_t load) {
        std::lock_guard<std::mutex> lock(ringMutex);
        const uint32_t at = write.load(std::memory_order_relaxed);
        if (at - read.load(std::memory_order_acquire) >= kRingSize) return std::nullopt;
        ring[at % kRingSize] = VstParamChange{index, value, load};
        write.store(at + 1, std::memory_order_release);
        return at + 1;
    }

    // True once the entries up to the write count `end` have been taken (wrapping arithmetic).
    bool drainedUpTo(uint32_t end) const noexcept {
        return static_cast<int32_t>(read.load(std::memory_order_acquire) - end) >= 0;
    }

    // Whoever holds `draining`: hands every change queued up to now to `apply`, oldest first, then frees
    // their places. No lock, no allocation.
    template <typename Apply>
    void drain(Apply&& apply) {
        const uint32_t end = write.load(std::memory_order_acquire);
        for (uint32_t at = read.load(std::memory_order_relaxed); at != end; ++at) apply(ring[at % kRingSize]);
        read.store(end, std::memory_order_release);
    }
};

} // namespace vantorel
