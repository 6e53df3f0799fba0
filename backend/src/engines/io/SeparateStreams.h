#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel {

class VantorelEngine;

// Separate input and output streams, each driven by its own device clock: the input body writes every
// captured block into the input ring, the output body takes one block from it (directly, or through the
// drift-correcting converter while asrcActive is set) and runs the block handler on it.

// Blocks of prefill the output side waits for before its first read.
inline constexpr std::size_t kPrefillBlocks = 3;
// The smallest input ring, in samples.
inline constexpr std::size_t kMinInputRingSamples = 32768;
// The side bit of the input stream in xrunSides (its run length is the block handler's kXrunRunLength).
inline constexpr int32_t kXrunSideInput = 2;

// Samples of the input ring for blocks of `frames` frames (the larger of the requested and the granted
// block sizes of both streams) and `channels` channels: the next power of two of at least
// max(32768, 4 x frames x channels). The prefill of three blocks and one block in flight always fit, so
// that large blocks never leave the output waiting for a prefill the ring cannot hold.
std::size_t inputRingCapacity(uint32_t frames, uint32_t channels) noexcept;

// The separate-stream part of engine start, once both streams are open (their granted block sizes are
// known) and before either starts: a fresh input ring sized by inputRingCapacity, the prefill armed, and
// the converter opened (target fill three output blocks, calls of up to max(outFrames, 8192) frames) or
// closed; asrcActive follows `withConverter`, also when the converter cannot be created (the output then
// reads the ring directly). Returns whether a converter is open. Allocates: no callback may run.
bool prepareSeparateStreams(VantorelEngine& engine, uint32_t requestedFrames, uint32_t inFrames, uint32_t outFrames,
                            bool withConverter);

// Body of the input callback: flush-to-zero and the input thread's one-time real-time set-up; while the
// engine runs with an input ring, the callback timing, the input stream's status accounting (overflow
// count, xrun run) and the block into the ring. What does not fit is dropped as whole frames and counted
// as one input overflow. Returns 0.
int pushInputBlock(VantorelEngine& engine, const float* in, uint32_t frames, double streamTime,
                   uint32_t status) noexcept;

// Body of the output callback: flush-to-zero and the output thread's one-time real-time set-up; silence
// while the engine is not running or has no input ring; the callback timing; silence (not counted) until
// the ring holds three blocks; then one block from the ring (a short block padded with zeros and counted
// as one output underflow, as is a block larger than the read buffer, which goes out silent) through the
// block handler. Exceptions of the block handler pass to the caller. Returns 0.
int pullOutputBlock(VantorelEngine& engine, float* out, uint32_t frames, double streamTime, uint32_t status);

} // namespace vantorel
