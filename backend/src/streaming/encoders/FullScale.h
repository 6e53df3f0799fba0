#pragma once

#include <cstddef>

namespace vantorel {

// A sample as an encoder takes it: held within -1..1, full scale either way, with NaN (which has no place
// on that scale) as silence. The codecs' own float paths do not limit what they are given: a lossy coder
// that is handed +6 dBFS spends its bits on it and its decoder plays it back clipped, or wraps it, at the
// listener's end; a stream must carry what a sound card would play.
inline float limitToFullScale(float value) noexcept {
    if (!(value == value)) return 0.0f;
    return value > 1.0f ? 1.0f : (value < -1.0f ? -1.0f : value);
}

// Copies `count` samples, each limited as above; `to` may be `from`.
inline void copyLimitedToFullScale(float* to, const float* from, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i] = limitToFullScale(from[i]);
}

} // namespace vantorel
