#pragma once

#include "core/RunawaySample.h"
#include "engines/dsp/Biquad.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vantorel {

// What a stage keeps from one block to the next (filter memories, envelopes, running averages) can run
// away: a sample near the float limit overflows it, and one far beyond full scale leaves it finite but so
// high that it would take many seconds (a compressor's envelope) or for ever (a float mean square that
// overflowed) to come back. Such a memory is no sound any more: the stage starts again from its start
// values at the end of that block. Checked once per block on the memories, never per sample (a stage
// whose detector is too slow to show a fault in its memories looks at the block it was handed, once).

// The largest magnitude a memory of the restoration head (its filter sections, the de-hisser's splits,
// envelopes and noise floors) takes as sound: +200 dBFS, far above anything a programme
// (or a float test signal counting its samples) brings, far below the float limit. The head takes the
// input as it comes, with no gain in front of it. Input far beyond it (near the float limit) leaves the
// sections' memories there, finite in double, and the narrow de-hum notches would ring down from it for
// many seconds (about 0.2 s for every factor e), holding the programme flat at the de-clipper or drowned
// until then.
inline constexpr double kLargestHeadMemory = 1e10;

// The largest magnitude a memory of samples (a filter memory, an envelope, a held sample) takes as sound
// after the restoration head: +300 dBFS. A +12 dBFS programme through every stage in front at the top of
// its gain range (leveller 24 dB and its boost 12, transient restorer 12, nine-band AGC 36, automatic
// equaliser 18 and its make-up 18, stereo width 6, bass synthesiser 6, bass maximiser 10, bass drive 12,
// multiband make-up 24 and its density make-up 20, mid/side and glue make-ups 24 each, an equaliser band
// 24) reaches +282 dBFS. A block of samples at 1e20 (+400 dBFS) lifts even the slowest envelope (500 ms of
// attack, blocks of 64 frames) past it.
inline constexpr double kLargestSignalMemory = 1e15;

// The same for squares: mean squares, smoothed powers and energies per sample (1e30, some eight orders of
// magnitude inside the float range, so a float mean square that holds it has not overflowed).
inline constexpr double kLargestPowerMemory = kLargestSignalMemory * kLargestSignalMemory;

// The largest level a detector (an envelope, a held peak, a level a gain is steered by) takes as programme:
// 3 dB above the fault level (kRunawaySampleLevel), +63 dBFS. The bounds above are wide because filter
// memories must carry whatever gain a chain stacks up; a detector's memory only rises as far as the
// samples it reads and then falls at the stage's release, so from a level beyond the fault level it would
// take seconds to come down (a compressor's envelope left at +120 dBFS holds its gain down for more than
// a second, where the memory bounds let it take many). Nothing beyond the fault level enters the chain
// (its input and the plug-in slots hold it back), and programme reaches a detector beyond it only
// through tens of decibels of gain stacked on a programme already at full scale, which the limiter would
// have to take off again: a detector beyond it is taken for one handed a fault and starts again as one
// beyond the bounds does. The 3 dB let a whole block just under the fault level, which is programme,
// through a side chain's filter without a restart.
inline constexpr double kLargestDetectorLevel = 1.4125375446 * kRunawaySampleLevel;

// The same for a detector's squares (mean squares, smoothed powers).
inline constexpr double kLargestDetectorPower = kLargestDetectorLevel * kLargestDetectorLevel;

// True when a memory is no sound: not finite, or beyond `bound` in magnitude. NaN fails the comparison.
inline bool runaway(double memory, double bound) noexcept { return !(std::fabs(memory) <= bound); }

// True when any of `count` memories ran away. Every one is read, with no early exit: the loop stays one
// run of straight code, and the common answer (none) needs them all anyway.
template <typename T>
inline bool anyRunaway(const T* memories, std::size_t count, double bound) noexcept {
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) found |= runaway(static_cast<double>(memories[i]), bound);
    return found;
}

// True when a section's memories of its first `channels` channels ran away.
inline bool sectionRunaway(const Biquad& section, uint32_t channels, double bound) noexcept {
    return anyRunaway(section.z1, channels, bound) | anyRunaway(section.z2, channels, bound);
}

// The same rule for samples, which pass on as they are but must not reach a measurement that keeps them
// (a loudness state holds a block for seconds, its integrated value for good). Both loops are straight
// vector code: the engine is built with IEEE comparisons, so NaN fails `<=` there too.

// The number of samples of a buffer that are not finite or beyond `bound` in magnitude.
inline uint32_t countRunaway(const float* x, std::size_t samples, float bound) noexcept {
    uint32_t count = 0;
    for (std::size_t i = 0; i < samples; ++i) count += std::fabs(x[i]) <= bound ? 0u : 1u;
    return count;
}

// Copies `from` into `to` with every such sample replaced by 0; the two may be the same buffer.
inline void copySound(float* to, const float* from, std::size_t samples, float bound) noexcept {
    for (std::size_t i = 0; i < samples; ++i) to[i] = std::fabs(from[i]) <= bound ? from[i] : 0.0f;
}

} // namespace vantorel
