#pragma once

namespace vantorel {

// Look-ahead peak limiter with optional 4x true-peak detection ("brickwall").
struct BrickwallParams {
    double ceiling_db = -1.0;     // -24 .. 0, dBTP
    double release_ms = 80.0;     // 1 .. 5000
    double attack_ms = 0.5;       // 0.05 .. 50
    double lookahead_ms = 1.5;    // 0.1 .. 20
    bool oversample = true;       // on when >= 0.5
    bool enabled = false;         // stage switch

    bool operator==(const BrickwallParams&) const = default;
};

} // namespace vantorel
