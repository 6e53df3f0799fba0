#include "engines/CompressorGain.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// The span of overshoot over which the program-dependent ratio rises from lo to hi, and its ceiling.
constexpr double kRiseSpanDb = 12.0;
constexpr double kRatioCeiling = 20.0;

} // namespace

double compressorGainReductionDb(double overDb, double ratio, double prog) noexcept {
    if (!(overDb > 0.0)) return 0.0;
    if (prog > 0.0 && ratio > 1.01) {
        const double spread = 1.0 + 2.0 * prog;
        const double lo = std::max(ratio / spread, 1.0);
        const double hi = std::min(ratio * spread, kRatioCeiling);
        // A spread too small to tell lo from hi would make g (below) vanish and h blow up: the fixed
        // law is the same curve there.
        if (hi > lo * 1.0001) {
            // r(x) = lo (hi/lo)^(x/12); output above threshold y = integral of 1/r(x) dx.
            const double g = std::log(lo / hi);
            const double h = kRiseSpanDb / (lo * g);
            double y = h * (std::exp(std::min(overDb, kRiseSpanDb) * g / kRiseSpanDb) - 1.0);
            if (overDb > kRiseSpanDb) y += (overDb - kRiseSpanDb) / hi;
            return overDb - y;
        }
    }
    return overDb - overDb / ratio;
}

} // namespace vantorel
