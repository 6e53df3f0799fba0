#pragma once

#include "platform/audio/AudioLibrary.h"
#include "platform/threads/RealtimeThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vantorel {

class VantorelEngine;

// What the audio callbacks call out to beyond the engine. The engine holds one set; it is set before
// audio starts and only read by the callback threads afterwards.
struct CallbackHooks {
    // Time source of the callback timing (gaps, late callbacks, processing time), in nanoseconds.
    // Empty: the steady clock. Tests install their own so that no test waits for real time to pass.
    std::function<int64_t()> clock;
    // The real-time set-up of a callback thread (its own priority level and real-time scheduling), given
    // the thread priority text; returns the elevation status 0..3. Empty: the platform's own set-up.
    std::function<int32_t(std::string_view threadPriority)> elevate;
    // The process priority class, given the process priority text; engine start runs it on the control
    // thread. Empty: the platform's own.
    std::function<void(std::string_view processPriority)> processClass;
    // The scheduler calls behind the process class of the priority request and the priority status.
    // Null: the system's.
    platform::SchedulerCalls* scheduler = nullptr;
};

// The three frame callbacks that engine start registers, with the engine as user data. All return 0 so
// that the stream goes on. Each holds cancellation of its thread off for the whole block: a cancellation
// that arrives meanwhile takes effect as the callback returns, never inside the chain.
//
// Duplex: flush-to-zero, the thread's one-time real-time set-up, then silence while the engine is not
// running; otherwise the callback's timing, the block handler, and the processing time. A block handler
// that throws makes the block silent and is counted in callbackExceptions.
int duplexCallback(void* output, void* input, unsigned int frames, double streamTime, platform::StreamStatus status,
                   void* engine);
// Input of separate streams: the input body (pushInputBlock).
int inputCallback(void* output, void* input, unsigned int frames, double streamTime, platform::StreamStatus status,
                  void* engine);
// Output of separate streams: the output body (pullOutputBlock) under the same catch-all as the duplex
// callback.
int outputCallback(void* output, void* input, unsigned int frames, double streamTime, platform::StreamStatus status,
                   void* engine);

// Counts the calling callback in the engine's chainBlocksInFlight for the scope's life. The duplex and
// the output callback open one before they look at `running`: with both sides sequentially consistent,
// either endRunning sees the count raised and waits, or the callback sees `running` cleared and leaves
// the chain alone.
class ChainBlockScope {
public:
    explicit ChainBlockScope(std::atomic<int32_t>& inFlight) noexcept : inFlight_(inFlight) {
        inFlight_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~ChainBlockScope() { inFlight_.fetch_sub(1, std::memory_order_release); }
    ChainBlockScope(const ChainBlockScope&) = delete;
    ChainBlockScope& operator=(const ChainBlockScope&) = delete;

private:
    std::atomic<int32_t>& inFlight_;
};

// Which callback a thread runs; each kind elevates a thread once, independently of the others.
enum class CallbackKind { Duplex, Output, Input };

// The one-time real-time set-up of the calling thread for this kind of callback: on the thread's first
// such callback while `realtime` is set, runs the set-up and records the thread id and status on the
// callback's side (duplex and output: the output side; input: the input side) and counts it. Nothing
// happens, and nothing is recorded, while `realtime` is off.
void elevateCallbackThread(VantorelEngine& engine, CallbackKind kind) noexcept;

// The process priority class that `realtime` asks for, set by engine start on its own (control) thread
// before the streams start: it touches every thread of the process, which is no work for an audio
// callback. Nothing happens while `realtime` is off. Never throws.
void applyProcessPriorityClass(VantorelEngine& engine) noexcept;

// The callback clock: the engine's hook, else the steady clock.
int64_t callbackClockNs(const VantorelEngine& engine) noexcept;

// Records one callback's timing for the dropout report before the caller stores `now` as its last
// callback time: the gap since the previous callback raises `gapMaxNs`, and a gap beyond
// max(2 periods, a period + 10 ms, the Windows-side buffer) + 2 ms counts one late callback. The first
// callback after the stream opened (previous <= open) and a rate of 0 record nothing.
void noteCallbackTiming(int64_t& gapMaxNs, std::atomic<int32_t>& lateCount, int64_t now, int64_t previous,
                        int64_t open, uint32_t frames, uint32_t rate, int64_t windowsBufferNs) noexcept;

// Raises `field` to `value` when larger, whole and without losing a concurrent take by another thread.
void raiseToAtLeast(int64_t& field, int64_t value) noexcept;

} // namespace vantorel
