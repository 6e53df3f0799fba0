#include "engines/stages/Natdyn.h"

namespace vantorel {

void NatdynState::process(float*, uint32_t, uint32_t) noexcept {}
void NatdynState::reset() noexcept {}

void startNatdyn(DspState&, const EngineConfig&, const StageStart&) {}

void serviceNatdynRequests(DspState&, const EngineConfig&) noexcept {}

void logNatdynActivation(const EngineConfig&, const StageStart&) {}

} // namespace vantorel
