#pragma once

namespace vantorel {

// Split-band de-esser ("desser").
struct DesserParams {
    double freq = 6500.0;         // 1000 .. 0.45 x sampleRate, Hz (split)
    double threshold_db = -22.0;  // -60 .. 0, dBFS
    double ratio = 4.0;           // 1 .. 20
    double attack_ms = 0.5;       // 0.05 .. 50
    double release_ms = 50.0;     // 1 .. 1000
    double range_db = -9.0;       // -40 .. 0
    double prog = 0.0;            // 0 .. 1
    bool enabled = false;         // stage switch

    bool operator==(const DesserParams&) const = default;
};

} // namespace vantorel
