// The bodies of the input and output callbacks of separate streams, and their share of engine start.
#include "engines/io/SeparateStreams.h"

#include "engines/io/AsrcBridge.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/io/AudioCallbacks.h"
#include "engines/frame/BlockHandler.h"
#include "core/RunawaySample.h"
#include "core/SpscRing.h"
#include "engines/dsp/Runaway.h"
#include "engines/host/VantorelEngine.h"
#include "platform/faults/FaultGuard.h"
#include "platform/threads/FloatMode.h"

#include <algorithm>

namespace vantorel {

namespace {

void silence(float* out, std::size_t samples) noexcept {
    if (out != nullptr) std::fill_n(out, samples, 0.0f);
}

void countOne(int64_t& counter) noexcept {
    std::atomic_ref<int64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// Writes `count` samples (whole frames) into the ring with every sample that is not finite or lies beyond
// the fault level replaced by 0, through a small buffer on the stack in slices of whole frames: the
// output side may read between two slices, and must never find part of a frame.
void writeSound(SpscRing& ring, const float* in, std::size_t count, std::size_t channels) noexcept {
    constexpr std::size_t kSliceSamples = 512;
    float slice[kSliceSamples];
    const std::size_t step = channels == 0 ? kSliceSamples : kSliceSamples / channels * channels;
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(step, count - done);
        copySound(slice, in + done, n, kRunawaySampleLevel);
        ring.write(slice, n);
        done += n;
    }
}

// Holds every sample of a block within the fault level.
void holdWithinFaultLevel(float* block, std::size_t samples) noexcept {
    for (std::size_t i = 0; i < samples; ++i)
        block[i] = std::min(std::max(block[i], -kRunawaySampleLevel), kRunawaySampleLevel);
}

} // namespace

std::size_t inputRingCapacity(uint32_t frames, uint32_t channels) noexcept {
    const std::size_t wanted = std::max<std::size_t>(kMinInputRingSamples, std::size_t(4) * frames * channels);
    std::size_t capacity = 1;
    while (capacity < wanted) capacity <<= 1;
    return capacity;
}

bool prepareSeparateStreams(VantorelEngine& engine, uint32_t requestedFrames, uint32_t inFrames, uint32_t outFrames,
                            bool withConverter) {
    DspState& s = *engine.state;
    const uint32_t channels = engine.config.channels;
    const uint32_t largest = std::max({requestedFrames, inFrames, outFrames});
    s.inputRing = makeSpscRing(static_cast<int32_t>(inputRingCapacity(largest, channels)));
    s.prefilling.store(true, std::memory_order_release);

    bool open = false;
    if (withConverter) {
        const uint64_t target = uint64_t(outFrames) * channels * kPrefillBlocks;
        const uint32_t maxFrames = std::max<uint32_t>(outFrames, static_cast<uint32_t>(DspState::kMinBufferFrames));
        open = s.asrcBridge.open(static_cast<int32_t>(channels), static_cast<int32_t>(engine.config.sampleRate),
                                 target, maxFrames);
    } else {
        s.asrcBridge.close();
    }
    s.asrcActive.store(withConverter, std::memory_order_release);
    return open;
}

int pushInputBlock(VantorelEngine& engine, const float* in, uint32_t frames, double, uint32_t status) noexcept {
    platform::enableFlushToZero();
    elevateCallbackThread(engine, CallbackKind::Input);

    DspState& s = *engine.state;
    SpscRing* ring = s.inputRing.get();
    if (!engine.running.load(std::memory_order_acquire) || ring == nullptr) return 0;

    const int64_t now = callbackClockNs(engine);
    noteCallbackTiming(s.maxGapInNs, s.lateIn, now, relaxedLoad(s.lastCallbackInNs), relaxedLoad(s.streamOpenNs),
                       std::max(frames, relaxedLoad(s.serverPeriodFrames)), relaxedLoad(engine.config.sampleRate),
                       relaxedLoad(s.windowsBufferNs));
    relaxedStore(s.lastCallbackInNs, now);

    if (status != 0) {
        if ((status & kStatusInputOverflow) != 0) countOne(s.inputOverflows);
        const int32_t run = std::atomic_ref<int32_t>(s.inputXrunRun).fetch_add(1, std::memory_order_relaxed) + 1;
        if (run >= kXrunRunLength) {
            std::atomic_ref<int32_t>(s.xrunSides).fetch_or(kXrunSideInput, std::memory_order_relaxed);
            relaxedStore(s.xrunRunFlag, true);
        }
    } else {
        relaxedStore(s.inputXrunRun, 0);
    }

    if (in == nullptr) return 0;
    const std::size_t channels = relaxedLoad(engine.config.channels);
    const std::size_t n = std::size_t(frames) * channels;
    // Only whole frames go in: a ring whose free room is not a multiple of the channel count would
    // otherwise shift every later frame by a channel.
    std::size_t room = static_cast<std::size_t>(ring->capacity) - ring->filled();
    if (channels > 0) room -= room % channels;
    const std::size_t m = std::min(n, room);
    if (m > 0) {
        // Samples that are no programme (not finite, or beyond the fault level) are found here, as the
        // device delivered them, counted and silenced before the ring: the rate converter would spread one
        // such sample over some fifty of its neighbours (a NaN over some seventy), each of them then within
        // the level the chain takes as programme, or no longer telling how many the device sent.
        const uint32_t faulty = countRunaway(in, m, kRunawaySampleLevel);
        if (faulty == 0) {
            ring->write(in, m);
        } else {
            s.nonFiniteInputs.fetch_add(faulty, std::memory_order_relaxed);
            writeSound(*ring, in, m, channels);
        }
    }
    if (m < n) countOne(s.inputOverflows);
    return 0;
}

int pullOutputBlock(VantorelEngine& engine, float* out, uint32_t frames, double, uint32_t status) {
    platform::enableFlushToZero();
    elevateCallbackThread(engine, CallbackKind::Output);
    // The chain's plug-in slots run plug-in code under the fault guard, whose per-thread part allocates:
    // it is set up on this thread's first callback, and is a flag test after that.
    platform::FaultGuard::prepareThread();

    DspState& s = *engine.state;
    const uint32_t channels = relaxedLoad(engine.config.channels);
    const std::size_t n = std::size_t(frames) * channels;
    SpscRing* ring = s.inputRing.get();
    // Counted before `running` is read, as in the duplex callback (see ChainBlockScope).
    const ChainBlockScope inFlight(engine.chainBlocksInFlight);
    if (!engine.running.load(std::memory_order_seq_cst) || ring == nullptr) {
        silence(out, n);
        return 0;
    }

    const int64_t now = callbackClockNs(engine);
    noteCallbackTiming(s.maxGapOutNs, s.lateOut, now, relaxedLoad(s.lastCallbackOutNs), relaxedLoad(s.streamOpenNs),
                       std::max(frames, relaxedLoad(s.serverPeriodFrames)), relaxedLoad(engine.config.sampleRate),
                       relaxedLoad(s.windowsBufferNs));
    relaxedStore(s.lastCallbackOutNs, now);

    // The start-up wait is part of opening the stream, not a fault: nothing is counted.
    if (s.prefilling.load(std::memory_order_acquire)) {
        if (ring->filled() < kPrefillBlocks * n) {
            silence(out, n);
            return 0;
        }
        s.prefilling.store(false, std::memory_order_release);
    }

    if (s.ringReadBuffer.size() < n) {
        silence(out, n);
        countOne(s.outputUnderflows);
        return 0;
    }

    float* block = s.ringReadBuffer.data();
    AsrcBridge& bridge = s.asrcBridge;
    // The converter writes frames of its own channel count; it is opened with the engine's, and a
    // mismatch must never write past the read buffer.
    if (s.asrcActive.load(std::memory_order_acquire) && bridge.converter != nullptr &&
        bridge.channels == static_cast<int32_t>(channels)) {
        if (bridge.process(*ring, block, frames) < frames) countOne(s.outputUnderflows);
        // Programme just under the fault level can come out of the interpolation a little beyond it. It came
        // in as programme (the input side silenced what did not), so it is held at the level here rather
        // than taken by the chain's input check for samples the device sent.
        holdWithinFaultLevel(block, n);
    } else {
        const std::size_t got = ring->read(block, n);
        if (got < n) {
            std::fill(block + got, block + n, 0.0f);
            countOne(s.outputUnderflows);
        }
    }

    engine.processBlock(out, block, frames, status);
    raiseToAtLeast(s.maxProcessNs, callbackClockNs(engine) - now);
    return 0;
}

} // namespace vantorel
