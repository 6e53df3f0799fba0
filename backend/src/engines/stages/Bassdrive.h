#pragma once

#include <cstdint>

namespace vantorel {

// Bass-band saturation with added harmonics ("bassdrive").
struct BassdriveParams {
    double freq = 90.0;           // 30 .. 200, Hz (split)
    double drive = 2.0;           // 0 .. 8; up to 1e-6 = no saturation
    double harm_db = -14.0;       // -60 .. 0; -59.9 and below = off
    double bass_db = 0.0;         // -12 .. 12
    int32_t mode = 2;             // truncated, 0 .. 2: 0 even, 1 odd, 2 both
    bool enabled = false;         // stage switch

    bool operator==(const BassdriveParams&) const = default;
};

} // namespace vantorel
