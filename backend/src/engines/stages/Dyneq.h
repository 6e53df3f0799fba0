#pragma once

#include <array>

namespace vantorel {

inline constexpr int kDyneqBandCount = 4;

// One band; the member defaults are those of band 0.
struct DyneqBand {
    double freq = 120.0;          // 20 .. 0.45 x sampleRate, Hz
    double q = 1.0;               // 0.1 .. 18
    double threshold_db = -15.0;  // -80 .. 0, dBFS
    double ratio = 3.0;           // 1 .. 50
    double attack_ms = 5.0;       // 0.05 .. 200
    double release_ms = 80.0;     // 1 .. 5000
    double range_db = -9.0;       // -40 .. 0
    bool enabled = true;          // on when >= 0.5

    bool operator==(const DyneqBand&) const = default;
};

// Four parallel dynamic bands ("dyneq"); it has band keys only, no stage-level keys.
struct DyneqParams {
    std::array<DyneqBand, kDyneqBandCount> bands{{
        {120.0, 1.0, -15.0, 3.0, 5.0, 80.0, -9.0, true},
        {400.0, 1.0, -15.0, 3.0, 5.0, 80.0, -9.0, true},
        {2000.0, 1.0, -15.0, 3.0, 3.0, 60.0, -9.0, true},
        {6000.0, 1.0, -15.0, 3.0, 1.0, 40.0, -9.0, true},
    }};
    bool enabled = false;         // stage switch

    bool operator==(const DyneqParams&) const = default;
};

} // namespace vantorel
