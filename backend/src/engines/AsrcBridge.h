#pragma once

#include <cstdint>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace vantorel {

// Drift-correcting rate converter between separate input and output streams: a sample-rate converter
// whose ratio a PI controller nudges so that the input ring's fill stays near a target. This record
// holds its state with the values it has before it is first opened; opening, processing and closing
// come with the separate-stream mode.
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
};

} // namespace vantorel
