#pragma once

#include "engines/CompressorParams.h"

namespace vantorel {

// Mid/side compressor ("msc"): one complete compressor for each half; mid is index 0, side index 1.
struct MscParams {
    CompressorParams mid = kMidCompressorDefaults;
    CompressorParams side = kSideCompressorDefaults;
    bool enabled = false;         // stage switch

    bool operator==(const MscParams&) const = default;
};

} // namespace vantorel
