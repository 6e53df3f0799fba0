#pragma once

namespace vantorel {

// Subsonic high-pass with an optional band-limiting low-pass ("subsonic").
struct SubsonicParams {
    double freq = 30.0;        // 5 .. 0.45 x sampleRate, Hz (high-pass corner)
    double q = 0.707;          // 0.1 .. 5
    double lp_freq = 18000.0;  // 8000 .. 20000, Hz
    bool lp_enabled = false;   // on when >= 0.5
    bool enabled = false;      // stage switch

    bool operator==(const SubsonicParams&) const = default;
};

} // namespace vantorel
