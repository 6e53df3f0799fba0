#include "engines/stages/Bassmax.h"

namespace vantorel {

void BassmaxState::process(float*, uint32_t, uint32_t) noexcept {}
void BassmaxState::reset() noexcept {}

void startBassmax(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassmaxRequests(DspState&, const EngineConfig&) noexcept {}

void logBassmaxActivation(const EngineConfig&, const StageStart&) {}

} // namespace vantorel
