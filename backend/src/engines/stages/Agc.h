#pragma once

namespace vantorel {

// R128 loudness leveller: stage id and setter target "agc", JSON object "agc_r128". The audio thread
// reads enabled and every value directly (the stage has no mirror).
struct AgcParams {
    double target_lufs = -23.0;    // -40 .. 0, LUFS
    double max_gain_db = 12.0;     // 0 .. 24
    double max_atten_db = -12.0;   // -24 .. 0
    double tolerance_lu = 0.8;     // 0 .. 6
    double up_db_per_s = 0.3;      // 0.05 .. 6
    double down_db_per_s = 0.8;    // 0.05 .. 12
    double gate_lufs = -50.0;      // -70 .. -20
    double window_s = 3.0;         // 3 .. 60; above 3 the long-window estimate is used
    double boost_db = 0.0;         // 0 .. 12; 0 = boost off
    double boost_rate = 1.0;       // 0.1 .. 6, dB/s
    double boost_below_lu = 8.0;   // 2 .. 20
    bool enabled = false;          // stage switch

    bool operator==(const AgcParams&) const = default;
};

} // namespace vantorel
