#pragma once

#include <array>

namespace vantorel {

inline constexpr int kDehissBandCount = 8;

// One band of the de-hisser's crossover; the member defaults are those of band 0. q is kept and
// reported only: the bands are a subtractive crossover, not band-passes.
struct DehissBand {
    double freq = 125.0;       // 20 .. 0.45 x sampleRate, Hz; neighbours kept a factor 1.05 apart
    double q = 1.4;            // 0.1 .. 10 (no effect on processing)
    bool enabled = true;       // on when >= 0.5

    bool operator==(const DehissBand&) const = default;
};

// Eight-band downward expander against the tracked noise floor ("dehiss").
struct DehissParams {
    std::array<DehissBand, kDehissBandCount> bands{{
        {125.0, 1.4, true},
        {250.0, 1.4, true},
        {500.0, 1.4, true},
        {1000.0, 1.4, true},
        {2000.0, 1.4, true},
        {4000.0, 1.4, true},
        {8000.0, 1.4, true},
        {16000.0, 1.4, true},
    }};
    double threshold_offset_db = 6.0;  // 0 .. 24, dB above the noise floor
    double ratio = 3.0;                // 1 .. 20
    double attack_ms = 5.0;            // 0.05 .. 200
    double release_ms = 80.0;          // 1 .. 5000
    double floor_track_ms = 2000.0;    // 100 .. 30000
    double range_db = -9.0;            // -40 .. 0
    bool enabled = false;              // stage switch

    bool operator==(const DehissParams&) const = default;
};

} // namespace vantorel
