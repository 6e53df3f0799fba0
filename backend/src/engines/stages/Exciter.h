#pragma once

#include <cstdint>

namespace vantorel {

// High-band harmonic exciter ("exciter").
struct ExciterParams {
    double freq = 5000.0;         // 1000 .. 0.45 x sampleRate, Hz
    double drive = 1.0;           // 0.1 .. 3
    double mix_db = -24.0;        // -60 .. 0
    int32_t mode = 2;             // truncated, 0 .. 2: 0 even, 1 odd, 2 both
    bool enabled = false;         // stage switch

    bool operator==(const ExciterParams&) const = default;
};

} // namespace vantorel
