// The frame callbacks of the audio streams and the real-time set-up of their threads.
#include "engines/io/AudioCallbacks.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/frame/BlockHandler.h"
#include "engines/io/SeparateStreams.h"
#include "engines/host/VantorelEngine.h"
#include "platform/faults/FaultGuard.h"
#include "platform/threads/Cancellation.h"
#include "platform/threads/FloatMode.h"
#include "platform/threads/RealtimeThread.h"

#include <algorithm>

namespace vantorel {

namespace {

// One flag per callback kind and thread: a thread the library reuses after a restart keeps its set-up
// and is not counted again, while a thread that moves to another kind of callback is set up (and
// counted) for that kind too.
thread_local bool duplexThreadElevated = false;
thread_local bool outputThreadElevated = false;
thread_local bool inputThreadElevated = false;

void silence(float* out, std::size_t samples) noexcept {
    if (out != nullptr) std::fill_n(out, samples, 0.0f);
}

} // namespace

int64_t callbackClockNs(const VantorelEngine& engine) noexcept {
    return engine.callbackHooks.clock ? engine.callbackHooks.clock() : steadyClockNs();
}

void raiseToAtLeast(int64_t& field, int64_t value) noexcept {
    std::atomic_ref<int64_t> ref(field);
    int64_t current = ref.load(std::memory_order_relaxed);
    while (value > current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void elevateCallbackThread(VantorelEngine& engine, CallbackKind kind) noexcept {
    bool& elevated = kind == CallbackKind::Duplex   ? duplexThreadElevated
                     : kind == CallbackKind::Output ? outputThreadElevated
                                                    : inputThreadElevated;
    if (elevated || !relaxedLoad(engine.config.realtime)) return;
    elevated = true;

    // The priority text is read once, on the first callback of a new thread, from start's copy: the
    // priority request may replace the configured text at any time, but start copies it again before it
    // opens the streams whose new threads read it. Only this thread is touched; the process class was set
    // by engine start.
    int32_t status = platform::kElevationNoTask;
    try {
        status = engine.callbackHooks.elevate ? engine.callbackHooks.elevate(engine.callbackThreadPriority)
                                              : platform::elevateAudioThread(engine.callbackThreadPriority);
    } catch (...) {
        // A test hook may throw; the platform set-up does not. The stream goes on either way.
    }

    DspState& s = *engine.state;
    const uint32_t thread = platform::currentThreadId();
    if (kind == CallbackKind::Input) {
        relaxedStore(s.inThreadId, thread);
        relaxedStore(s.inMmcssStatus, status);
        s.inElevations.fetch_add(1, std::memory_order_relaxed);
    } else {
        relaxedStore(s.outThreadId, thread);
        relaxedStore(s.outMmcssStatus, status);
        s.outElevations.fetch_add(1, std::memory_order_relaxed);
    }
}

void applyProcessPriorityClass(VantorelEngine& engine) noexcept {
    if (!relaxedLoad(engine.config.realtime)) return;
    try {
        if (engine.callbackHooks.processClass) {
            engine.callbackHooks.processClass(engine.config.processPriority);
        } else {
            platform::applyProcessPriority(engine.config.processPriority, engine.callbackHooks.scheduler != nullptr
                                                                              ? *engine.callbackHooks.scheduler
                                                                              : platform::systemScheduler());
        }
    } catch (...) {
        // A refused class changes nothing; the streams run at the priority they have.
    }
}

void noteCallbackTiming(int64_t& gapMaxNs, std::atomic<int32_t>& lateCount, int64_t now, int64_t previous,
                        int64_t open, uint32_t frames, uint32_t rate, int64_t windowsBufferNs) noexcept {
    if (previous <= open || rate == 0) return;
    const int64_t gap = now - previous;
    raiseToAtLeast(gapMaxNs, gap);
    const int64_t period = static_cast<int64_t>(frames) * 1'000'000'000 / rate;
    // Two periods allow for a driver that delivers blocks in pairs; 10 ms over one period for ordinary
    // scheduling jitter; the Windows-side buffer covers what a driver may legitimately hold back.
    const int64_t threshold = std::max({2 * period, period + 10'000'000, windowsBufferNs}) + 2'000'000;
    if (gap > threshold) lateCount.fetch_add(1, std::memory_order_relaxed);
}

namespace {

int duplexBlock(void* output, void* input, unsigned int frames, platform::StreamStatus status, void* user) {
    VantorelEngine& engine = *static_cast<VantorelEngine*>(user);
    platform::enableFlushToZero();
    elevateCallbackThread(engine, CallbackKind::Duplex);
    // The chain's plug-in slots run plug-in code under the fault guard, whose per-thread part allocates:
    // it is set up on this thread's first callback, and is a flag test after that.
    platform::FaultGuard::prepareThread();

    DspState& s = *engine.state;
    auto* out = static_cast<float*>(output);
    const uint32_t channels = relaxedLoad(engine.config.channels);
    const ChainBlockScope inFlight(engine.chainBlocksInFlight);
    // Sequentially consistent with the count above (see ChainBlockScope); it also acquires everything
    // start prepared before it set running.
    if (!engine.running.load(std::memory_order_seq_cst)) {
        silence(out, std::size_t(frames) * channels);
        return 0;
    }

    const int64_t now = callbackClockNs(engine);
    noteCallbackTiming(s.maxGapOutNs, s.lateOut, now, relaxedLoad(s.lastCallbackOutNs), relaxedLoad(s.streamOpenNs),
                       std::max(frames, relaxedLoad(s.serverPeriodFrames)), relaxedLoad(engine.config.sampleRate),
                       relaxedLoad(s.windowsBufferNs));
    relaxedStore(s.lastCallbackOutNs, now);

    try {
        engine.processBlock(out, static_cast<const float*>(input), frames, status);
    } catch (...) {
        // Whatever the handler left half-written must not reach the device. (No cancellation passes
        // here: the callback holds it off.)
        silence(out, std::size_t(frames) * (channels == 0 ? 2 : channels));
        s.callbackExceptions.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    raiseToAtLeast(s.maxProcessNs, callbackClockNs(engine) - now);
    return 0;
}

int outputBlock(void* output, unsigned int frames, double streamTime, platform::StreamStatus status, void* user) {
    VantorelEngine& engine = *static_cast<VantorelEngine*>(user);
    try {
        return pullOutputBlock(engine, static_cast<float*>(output), frames, streamTime, status);
    } catch (...) {
        const uint32_t channels = relaxedLoad(engine.config.channels);
        silence(static_cast<float*>(output), std::size_t(frames) * (channels == 0 ? 2 : channels));
        engine.state->callbackExceptions.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
}

} // namespace

// Each callback holds cancellation off for its whole block, whatever the audio API: a cancellation of
// the callback thread (the JACK library cancels its process thread when a client is closed) then takes
// effect once the block is done, outside the engine's code, instead of unwinding the chain half-way
// through a plug-in slot, which cannot be unwound (the process would end).

int duplexCallback(void* output, void* input, unsigned int frames, double, platform::StreamStatus status,
                   void* user) {
    const int cancellation = platform::holdCancellation();
    const int result = duplexBlock(output, input, frames, status, user);
    platform::releaseCancellation(cancellation);
    return result;
}

int inputCallback(void*, void* input, unsigned int frames, double streamTime, platform::StreamStatus status,
                  void* user) {
    const int cancellation = platform::holdCancellation();
    const int result = pushInputBlock(*static_cast<VantorelEngine*>(user), static_cast<const float*>(input), frames,
                                      streamTime, status);
    platform::releaseCancellation(cancellation);
    return result;
}

int outputCallback(void* output, void*, unsigned int frames, double streamTime, platform::StreamStatus status,
                   void* user) {
    const int cancellation = platform::holdCancellation();
    const int result = outputBlock(output, frames, streamTime, status, user);
    platform::releaseCancellation(cancellation);
    return result;
}

} // namespace vantorel
