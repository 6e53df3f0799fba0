#include "engines/stages/Phase.h"

namespace vantorel {

void phaseStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startPhase(DspState&, const EngineConfig&, const StageStart&) {}

void servicePhaseRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
