#pragma once

#include <Poco/JSON/Object.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantorel {

class VantorelEngine;
struct AgcController;
struct AgcHistory;
struct AgcParams;
struct AutoeqParams;
struct AutoeqState;

// Stream status bits of one block, as the audio library reports them.
inline constexpr std::uint32_t kStatusInputOverflow = 1;
inline constexpr std::uint32_t kStatusOutputUnderflow = 2;

// Consecutive blocks with a stream status after which the block handler flags an xrun run.
inline constexpr std::int32_t kXrunRunLength = 20;

// The side bit of the duplex or output stream in xrunSides (the input stream of separate streams is 2).
inline constexpr std::int32_t kXrunSideOutput = 1;

// Holds every sample of a block within digital full scale, in place: a sample beyond +-1 becomes +-1 of
// its sign and a NaN 0, while a sample within it stays as it is, bit for bit. The block handler runs it
// over every block it finishes, before the meters and the hand-over: what the output device, the recorder
// and the stream outputs take is this block. Branch-free, no allocation. Returns how many samples it held
// (those beyond full scale and the NaNs), which the block handler adds to the state's heldAtFullScale.
std::size_t holdWithinFullScale(float* block, std::size_t samples) noexcept;

// The monotonic clock in nanoseconds: the block handler's default time source.
std::int64_t steadyClockNs() noexcept;

// What the block handler calls out to beyond the chain. The engine holds one set; everything is set
// before audio starts and only read by the audio thread afterwards, and calling any of them allocates
// nothing (the preset application aside, which runs only in a bank hand-off block).
struct BlockHandlerHooks {
    // Time source of the 40 ms controller steps and the 50 ms readouts, in nanoseconds. Tests install a
    // clock of their own so that nothing has to wait out the schedule.
    std::function<std::int64_t()> clock = steadyClockNs;

    // Applies a preset that a bank switch parked for the audio thread, returning the number of stages it
    // applied. Runs on the audio thread with its paramsHeld set while the requester holds the parameter
    // mutex. Empty: the preset applies nothing (the parked chain order is still published).
    std::function<std::int32_t(VantorelEngine&, const Poco::JSON::Object::Ptr&)> applyPreset;

    // The leveller's long-window loudness estimate (used when window_s > 3): from the output short-term
    // loudness, the controller's gain plus boost, the step time, the window and the gate, the loudness to
    // steer by. Empty: the short-term loudness is used as it is.
    std::function<double(AgcHistory&, double loudness, double gainDb, double dtS, double windowS, double gateLufs)>
        agcWindowLoudness;
    // The leveller's controller step: from the loudness and the step time, the gain (plus boost) the
    // chain applies from the next block. Empty: the gain holds.
    std::function<double(AgcController&, double loudness, double dtS, const AgcParams&)> agcStep;

    // The automatic EQ's controller step, from the nine band levels (mean energies since the last step)
    // and the step time; it leaves the band gains and the make-up in dB in the state. Empty: the gains
    // hold.
    std::function<void(AutoeqState&, const std::array<double, 9>& levels, double dtS, const AutoeqParams&)>
        autoeqUpdate;
};

// The smoothed correlation of channels 0 and 1 (channel 0 with itself for mono): the block's correlation
// when it has level (at least 0.001 RMS), else 0, followed with a 0.3 s time constant over dtS seconds
// (0.05 when dtS is not within 0..1). A silent block lets the value decay and snaps it to 0 below
// 0.002. Stores the new value in `smoothing` and returns it.
double updateCorrelation(double& smoothing, const float* samples, std::uint32_t frames, std::uint32_t channels,
                         double dtS) noexcept;

} // namespace vantorel
