#include "engines/stages/Brickwall.h"

namespace vantorel {

void brickwallBlock(BrickwallState&, const StageBlock&) noexcept {}

void ensureTruePeakTable() {}

void startBrickwall(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBrickwallRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
