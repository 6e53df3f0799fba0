#pragma once

namespace vantorel {

// Three-band transient restorer ("natdyn").
struct NatdynParams {
    double amount = 0.5;          // 0 .. 1
    double max_db = 6.0;          // 0 .. 12
    double thresh_db = 4.0;       // 1 .. 12
    double attack_ms = 0.5;       // 0.1 .. 5
    double punch_ms = 15.0;       // 5 .. 50
    double release_ms = 20.0;     // 5 .. 100
    double guard = 0.7;           // 0 .. 1
    double lo_split = 200.0;      // 80 .. 400, Hz
    double hi_split = 3000.0;     // 1500 .. 6000, Hz
    double lo_weight = 1.0;       // 0 .. 2
    double mid_weight = 1.0;      // 0 .. 2
    double hi_weight = 1.0;       // 0 .. 2
    bool enabled = false;         // stage switch

    bool operator==(const NatdynParams&) const = default;
};

} // namespace vantorel
