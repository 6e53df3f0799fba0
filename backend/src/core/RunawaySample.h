#pragma once

#include <cmath>
#include <string>

namespace vantorel {

// The level beyond which a sample is taken for a fault rather than for programme: +60 dBFS, a thousand
// times full scale. A plug-in that is merely loud (+12 dBFS) is far below it, while a filter that blows up
// passes it long before its samples stop being finite. Every stage after a plug-in slot may still add
// gain (equaliser bands, make-up gains, stereo width): from this level the chain stays many orders of
// magnitude below the point (about 1.8e19) where a float mean square overflows.
inline constexpr float kRunawaySampleLevel = 1000.0f;

// The fault level as log lines and fault texts name it: "+60 dBFS".
inline std::string runawayLevelText() {
    const long db = std::lround(20.0 * std::log10(static_cast<double>(kRunawaySampleLevel)));
    return (db >= 0 ? "+" : "") + std::to_string(db) + " dBFS";
}

} // namespace vantorel
