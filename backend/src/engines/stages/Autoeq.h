#pragma once

#include <array>

namespace vantorel {

inline constexpr int kAutoeqBandCount = 9;
inline constexpr int kAutoeqSplitCount = 8;

// One corrected band; the member defaults are those of band 0.
struct AutoeqBand {
    double target_rel_db = -8.0;  // -60 .. 12, dB relative to the total (a learn may store beyond)
    bool enabled = true;          // on when != 0 (NaN: off)

    bool operator==(const AutoeqBand&) const = default;
};

// Automatic equalisation toward a target balance ("autoeq"). The audio thread's step reads this record.
struct AutoeqParams {
    // keys "split0" .. "split7": 20 .. 0.45 x sampleRate, Hz, neighbours 5 % apart
    std::array<double, kAutoeqSplitCount> splits{80.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0};
    std::array<AutoeqBand, kAutoeqBandCount> bands{{
        {-8.0, true},
        {-6.0, true},
        {-6.0, true},
        {-8.5, true},
        {-11.5, true},
        {-16.0, true},
        {-20.5, true},
        {-27.0, true},
        {-33.5, true},
    }};
    double range_db = 6.0;        // 0 .. 18
    double speed_db_per_s = 0.2;  // 0.01 .. 5
    double strength = 1.0;        // 0 .. 1
    double gate_dbfs = -50.0;     // -80 .. -20
    bool enabled = false;         // stage switch

    bool operator==(const AutoeqParams&) const = default;
};

} // namespace vantorel
