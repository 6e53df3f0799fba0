#pragma once

namespace vantorel {

// Stereo width with dynamic widening and correlation guard ("stereo").
struct StereoParams {
    double width = 1.0;           // 0 .. 2 (side gain)
    double max_width = 1.5;       // 1 .. 2
    double min_corr = 0.35;       // 0 .. 0.8
    bool dynamic = true;          // on when != 0 (NaN: off)
    bool enabled = false;         // stage switch

    bool operator==(const StereoParams&) const = default;
};

} // namespace vantorel
