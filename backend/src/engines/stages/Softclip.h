#pragma once

namespace vantorel {

// tanh soft clipper between threshold and ceiling ("softclip").
struct SoftclipParams {
    double threshold_db = -2.0;   // -24 .. 0, dBFS
    double ceiling_db = -0.5;     // -24 .. 0, dBFS
    double knee = 1.0;            // 0.1 .. 10
    bool enabled = false;         // stage switch

    bool operator==(const SoftclipParams&) const = default;
};

} // namespace vantorel
