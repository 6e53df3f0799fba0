#pragma once

#include <array>
#include <cstdint>

namespace vantorel {

class LoudnessMeter;
class VantorelEngine;
struct DspState;
struct MbagcState;
struct MbagcParams;

// Runs the whole processing chain over one block of interleaved floats (frames x the configured
// channels) from `in` into `out`: the fixed head into the head buffer, the input meters, the 26 middle
// slots in the order of the active order row, the fixed tail and the meter merges. Audio thread only;
// never locks, allocates, logs or waits. The caller makes sure the block fits the state block's buffers
// (a block that does not is left unprocessed).
//
// A dry run (the old render of a crossfaded hand-off) processes and advances every memory as usual but
// merges no gain-minimum or peak meter, touches no counter or loudness state, serves no posted reset and
// skips the multiband AGC's level loop; stage level maxima and the automatic EQ's energy sums still move.
//
// A NaN, an infinity or a sample beyond kRunawaySampleLevel (+60 dBFS) in `in` is replaced by 0 before
// the head and in the bypass path alike (outside a dry run it is added to the state's nonFiniteInputs). A
// head stage whose memories or run states turned non-finite in a block (an overflowing section), or whose
// filter memories ran beyond any sound, starts again from its start values, in every channel, at the end
// of that block, and that block's non-finite samples are replaced by 0 before the input meters, as are
// those of a section whose output alone overflowed. Samples beyond any sound (kLargestHeadMemory) that the
// head makes pass on, but the input loudness takes them as 0. The bypass path passes the rest of the input
// on unchanged; the block handler holds whatever reaches the output within digital full scale.
//
// While the master bypass is in force the chain still runs, unheard: outside a dry run the block goes
// through every stage as a dry run that serves the posted resets, and is then replaced by the input, so
// that the end of the bypass carries on from the programme just heard. Its input meters and loudness are
// those of the raw input.
void processChain(VantorelEngine& engine, float* out, const float* in, uint32_t frames, bool dryRun) noexcept;

// A stage switched while audio runs is crossfaded over one block (the stages of FadedStage): in the block
// after a switch-off the stage runs once more and the output moves from its output to its input; in the
// block it comes back on it runs from what it was cleared or resumed to and the output moves from its
// input to its output. A switch undone before the chain saw it changes nothing. Only a run that serves
// the posted resets (not the old render of a hand-off, which renders the stages as they last ran) takes
// a switch up.
//
// Engine start: the stages as the chain runs them follow their switches, with no crossfade pending.
struct EngineConfig;
void syncStageSwitches(DspState& state, const EngineConfig& config) noexcept;

// The seven always-running sections of the fixed head (subsonic high-pass, the two band-limiting low-pass
// sections, the four de-hum notches) from `in` into `head`, which may be the same buffer; channels past
// the eighth are copied. True when the subsonic filter's or the de-hummer's memories turned non-finite or
// ran beyond any sound and were reset: `head` may then hold non-finite samples.
bool runHeadSections(DspState& state, float* head, const float* in, uint32_t frames, uint32_t channels) noexcept;

// Raises the peak meters of channel 0 and, unless mono, channel 1 by the block's largest magnitudes. A
// NaN is passed over, as the meters never take one.
void raisePeakMeters(std::array<float, 2>& meters, const float* block, uint32_t frames, uint32_t channels) noexcept;

// Adds a block of interleaved frames to a loudness state with every NaN, infinity and sample beyond
// `bound` in magnitude measured as 0, so that one such sample does not spoil the state for good (nor hold
// its short-term loudness far up for seconds). Allocates nothing.
void addSoundLoudnessFrames(LoudnessMeter* st, const float* block, uint32_t frames, uint32_t channels,
                            float bound) noexcept;

// The multiband AGC's per-block level loop, run by the chain after the tail of a block that counts: each
// enabled band's gain steps toward its target from the energy the stage body summed in the block, by at
// most the step limit per block and within the range.
void mbagcLevelLoop(MbagcState& mbagc, const MbagcParams& params, uint32_t frames, uint32_t channels) noexcept;

} // namespace vantorel
