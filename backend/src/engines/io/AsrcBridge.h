#pragma once

#include <cstdint>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace vantorel {

class SpscRing;

// Drift-correcting rate converter between separate input and output streams. The two devices run on
// their own clocks, so the input ring slowly fills or drains; a sample-rate converter between the ring
// and the output consumes a little more or less input per output frame, with a ratio that a PI
// controller nudges (within +-limitPpm) so that the ring's fill stays near a target.
//
// Controller legend: error = buffered samples - (half a block + targetFill); filteredError follows it
// with a 20-block time constant; integral accumulates a hundredth of filteredError per block;
// correction = kp x filteredError + ki x integral; the correction in ppm is its negative. A fuller ring
// therefore gives a ratio below 1 (more input per output frame), an emptier one a ratio above 1.
//
// Opened and closed while no output callback runs; process runs on the output callback thread only.
// driftPpm and fillPercent are readouts that other threads read whole at any time.
struct AsrcBridge {
    SRC_STATE* converter = nullptr;   // none until opened
    int32_t channels = 2;             // channels per frame
    int32_t rate = 48000;             // nominal rate; the conversion itself works on ratio only
    uint64_t targetFill = 4096;       // samples the controller keeps buffered, besides half a block
    std::vector<float> staging;       // ring samples not yet consumed by the converter
    double ratio = 1.0;               // output rate over input rate
    double integral = 0.0;            // controller integrator
    double filteredError = 0.0;       // smoothed fill error
    double kp = 0.05;                 // proportional gain (fixed)
    double ki = 0.0001;               // integral gain (fixed)
    double limitPpm = 1000.0;         // largest correction, ppm (fixed)
    float driftPpm = 0.0f;            // last correction, ppm (readout)
    float fillPercent = 0.0f;         // buffered samples in percent of the ring capacity (readout)

    AsrcBridge() = default;
    ~AsrcBridge();
    AsrcBridge(const AsrcBridge&) = delete;
    AsrcBridge& operator=(const AsrcBridge&) = delete;

    // (Re)creates the fastest sinc converter for `channelCount` interleaved channels (1 when below 1) at
    // `sampleRate` (48000 when 0), aiming at `target` buffered samples (channels x 2048 when 0), with
    // room in the staging buffer for calls of up to `maxFrames` frames (1 when 0), so that process never
    // allocates. The controller starts over at ratio 1.0. False, and no converter, when the converter
    // cannot be created. Allocates: call while no output callback runs.
    bool open(int32_t channelCount, int32_t sampleRate, uint64_t target, uint32_t maxFrames);

    // Deletes the converter and empties the staging buffer.
    void close() noexcept;

    // Fills `frames` frames of `out` from the ring through the converter, after one controller step, and
    // returns how many frames the converter produced; the rest of the block is zeros. A converter error
    // empties the staging buffer and completes the block with zeros. Without a converter, an output
    // buffer or frames, returns 0 and leaves `out` unchanged. Takes whole frames from the ring only.
    uint32_t process(SpscRing& ring, float* out, uint32_t frames) noexcept;
};

} // namespace vantorel
