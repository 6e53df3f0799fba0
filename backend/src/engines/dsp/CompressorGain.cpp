#include "engines/dsp/CompressorGain.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// The span of overshoot over which the program-dependent ratio rises from lo to hi, and its ceiling.
constexpr double kRiseSpanDb = 12.0;
constexpr double kRatioCeiling = 20.0;

} // namespace

namespace {

struct RisingLimits {
    bool rising;
    double lo, hi;
};

// lo and hi of the program-dependent law, and whether they are far enough apart for it to apply.
RisingLimits risingLimits(double ratio, double prog) noexcept {
    if (!(prog > 0.0 && ratio > 1.01)) return {false, 1.0, 1.0};
    const double spread = 1.0 + 2.0 * prog;
    const double lo = std::max(ratio / spread, 1.0);
    const double hi = std::min(ratio * spread, kRatioCeiling);
    // A spread too small to tell lo from hi would make g (below) vanish and h blow up: the fixed law is
    // the same curve there.
    return {hi > lo * 1.0001, lo, hi};
}

} // namespace

CompressorLaw designCompressorLaw(double slope, double prog) noexcept {
    CompressorLaw law;
    law.slopeF = static_cast<float>(slope);
    law.ratio = 1.0 / (1.0 - slope);
    if (!(prog > 0.0)) return law;
    const RisingLimits limits = risingLimits(law.ratio, prog);
    if (!limits.rising) {
        law.kind = CompressorLaw::FixedDb;
        return law;
    }
    const double g = std::log(limits.lo / limits.hi);
    law.kind = CompressorLaw::Rising;
    law.riseExponent = g / kRiseSpanDb;
    law.riseScale = kRiseSpanDb / (limits.lo * g);
    law.spanEnd = limits.lo / limits.hi;
    law.inverseHi = 1.0 / limits.hi;
    return law;
}

void storeCompressorLaw(CompressorLaw& target, const CompressorLaw& law) noexcept {
    relaxedStore(target.slopeF, law.slopeF);
    relaxedStore(target.ratio, law.ratio);
    relaxedStore(target.riseExponent, law.riseExponent);
    relaxedStore(target.riseScale, law.riseScale);
    relaxedStore(target.spanEnd, law.spanEnd);
    relaxedStore(target.inverseHi, law.inverseHi);
    relaxedStore(target.kind, law.kind);
}

CompressorLaw loadCompressorLaw(const CompressorLaw& source) noexcept {
    CompressorLaw law;
    law.kind = relaxedLoad(source.kind);
    law.slopeF = relaxedLoad(source.slopeF);
    law.ratio = relaxedLoad(source.ratio);
    law.riseExponent = relaxedLoad(source.riseExponent);
    law.riseScale = relaxedLoad(source.riseScale);
    law.spanEnd = relaxedLoad(source.spanEnd);
    law.inverseHi = relaxedLoad(source.inverseHi);
    return law;
}

double compressorGainReductionDb(double overDb, double ratio, double prog) noexcept {
    if (!(overDb > 0.0)) return 0.0;
    const RisingLimits limits = risingLimits(ratio, prog);
    if (limits.rising) {
        // r(x) = lo (hi/lo)^(x/12); output above threshold y = integral of 1/r(x) dx.
        const double lo = limits.lo, hi = limits.hi;
        const double g = std::log(lo / hi);
        const double h = kRiseSpanDb / (lo * g);
        double y = h * (std::exp(std::min(overDb, kRiseSpanDb) * g / kRiseSpanDb) - 1.0);
        if (overDb > kRiseSpanDb) y += (overDb - kRiseSpanDb) / hi;
        return overDb - y;
    }
    return overDb - overDb / ratio;
}

} // namespace vantorel
