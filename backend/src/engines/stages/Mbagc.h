#pragma once

#include <array>

namespace vantorel {

inline constexpr int kMbagcBandCount = 9;
inline constexpr int kMbagcSplitCount = 8;

// One steered band; the member defaults are those of band 0.
struct MbagcBand {
    double target_dbfs = -22.4;   // -60 .. 0, dBFS mean square
    bool enabled = true;          // on when >= 0.5

    bool operator==(const MbagcBand&) const = default;
};

// Nine-band automatic gain control ("mbagc"). The audio thread's level loop reads this record.
struct MbagcParams {
    // keys "split0" .. "split7": 20 .. 0.45 x sampleRate, Hz, neighbours 5 % apart
    std::array<double, kMbagcSplitCount> splits{80.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0};
    std::array<MbagcBand, kMbagcBandCount> bands{{
        {-22.4, true},
        {-27.1, true},
        {-27.7, true},
        {-28.8, true},
        {-29.1, true},
        {-29.2, true},
        {-29.6, true},
        {-31.7, true},
        {-29.9, true},
    }};
    double range_db = 12.0;       // 0 .. 36
    double track_db_per_s = 0.4;  // 0 .. 10
    bool enabled = false;         // stage switch

    bool operator==(const MbagcParams&) const = default;
};

} // namespace vantorel
