#pragma once

#include "support/Peers.h"

#include <string>
#include <vector>

namespace vantorel::test {

// A mono float signal through one sox effect (for example {"highpass", "6500", "0.707q"}) at the given
// rate, as an independent reference for the stages' filters. sox works in 32-bit integers inside, which
// puts its own rounding near 5e-10: far below the tolerances it is compared with. Dither is off, and the
// input must stay below full scale (sox clips there). Throws when sox fails.
std::vector<float> soxFilter(const std::vector<float>& mono, double rate, const std::vector<std::string>& effect);

} // namespace vantorel::test
