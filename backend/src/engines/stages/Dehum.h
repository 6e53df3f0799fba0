#pragma once

#include <cstdint>

namespace vantorel {

// Notch cascade at the mains fundamental and its first harmonics ("dehum").
struct DehumParams {
    double freq = 50.0;        // 30 .. 0.45 x sampleRate, Hz (fundamental)
    double q = 30.0;           // 1 .. 100
    int32_t harmonics = 3;     // truncated, 0 .. 3 (harmonics notched besides the fundamental)
    bool enabled = false;      // stage switch

    bool operator==(const DehumParams&) const = default;
};

} // namespace vantorel
