#pragma once

#include <cstdint>

namespace vantorel {

// One complete downward compressor setting. The mid/side compressor holds one for its mid and one for
// its side half; the field names double as the setter, preset and snapshot keys of the "mid" and
// "side" objects. The member defaults are those of the mid half; the side half starts from
// kSideCompressorDefaults.
struct CompressorParams {
    double threshold_db = -18.0;  // -90 .. 0, dBFS
    double ratio = 3.0;           // 1 .. 50
    double attack_ms = 5.0;       // 0.05 .. 200
    double release_ms = 80.0;     // 1 .. 5000
    double makeup_db = 0.0;       // -24 .. 24
    bool enabled = true;          // on when >= 0.5; off: this half passes unchanged
    double prog = 0.0;            // 0 .. 1, program-dependent ratio amount
    int32_t detector_mode = 0;    // truncated, 0 .. 2: 0 peak, 1 RMS, 2 auto

    bool operator==(const CompressorParams&) const = default;
};

inline constexpr CompressorParams kMidCompressorDefaults{};

inline constexpr CompressorParams kSideCompressorDefaults{
    .threshold_db = -18.0,
    .ratio = 2.0,
    .attack_ms = 10.0,
    .release_ms = 150.0,
    .makeup_db = 0.0,
    .enabled = true,
    .prog = 0.0,
    .detector_mode = 0,
};

} // namespace vantorel
