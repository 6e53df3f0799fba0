#pragma once

namespace vantorel {

// Downward expander and gate, one detector per channel ("expander").
struct ExpanderParams {
    double threshold_db = -55.0;  // -90 .. 0, dBFS
    double ratio = 4.0;           // 1 .. 100
    double attack_ms = 1.0;       // 0.05 .. 100
    double release_ms = 200.0;    // 1 .. 5000
    double range_db = -20.0;      // -80 .. 0
    bool enabled = false;         // stage switch

    bool operator==(const ExpanderParams&) const = default;
};

} // namespace vantorel
