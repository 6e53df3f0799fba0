#include "engines/stages/Truebass.h"

namespace vantorel {

void TruebassState::process(float*, uint32_t, uint32_t) noexcept {}
void TruebassState::reset() noexcept {}

void startTruebass(DspState&, const EngineConfig&, const StageStart&) {}

void serviceTruebassRequests(DspState&, const EngineConfig&) noexcept {}

void logTruebassActivation(const EngineConfig&, const StageStart&) {}

} // namespace vantorel
