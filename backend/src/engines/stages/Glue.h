#pragma once

#include <cstdint>

namespace vantorel {

// Linked stereo bus compressor with a soft knee ("glue"). The audio thread reads threshold_db and
// knee_db directly.
struct GlueParams {
    double threshold_db = -12.0;  // -60 .. 0, dBFS (centre of the knee)
    double ratio = 2.0;           // 1 .. 20
    double attack_ms = 30.0;      // 0.1 .. 500
    double release_ms = 200.0;    // 1 .. 5000
    double knee_db = 6.0;         // 0 .. 24
    double makeup_db = 0.0;       // -12 .. 24
    double sc_hp_hz = 0.0;        // 0 .. 0.45 x sampleRate, Hz; 0 = side-chain high-pass off
    double prog = 0.0;            // 0 .. 1
    int32_t detector_mode = 0;    // truncated, 0 .. 2: 0 peak, 1 RMS, 2 auto
    bool enabled = false;         // stage switch

    bool operator==(const GlueParams&) const = default;
};

} // namespace vantorel
