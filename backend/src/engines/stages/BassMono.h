#pragma once

#include <cstdint>

namespace vantorel {

// Side-signal high-pass that makes the low end mono ("bassmono"); runs right after the stereo stage.
struct BassMonoParams {
    double freq = 100.0;          // 20 .. 0.45 x sampleRate, Hz
    int32_t order = 2;            // truncated, 1 .. 2 (high-pass sections of 12 dB/oct)
    bool enabled = false;         // stage switch

    bool operator==(const BassMonoParams&) const = default;
};

} // namespace vantorel
