#pragma once

#include <cstdint>

namespace vantorel {

// All-pass cascade at f, 2f, 4f and 8f ("phase").
struct PhaseParams {
    double freq = 100.0;       // 20 .. 0.2 x sampleRate, Hz (base frequency)
    double q = 0.5;            // 0.1 .. 5
    int32_t stages = 4;        // truncated, 1 .. 4
    bool enabled = false;      // stage switch

    bool operator==(const PhaseParams&) const = default;
};

} // namespace vantorel
