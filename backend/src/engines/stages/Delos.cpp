#include "engines/stages/Delos.h"

namespace vantorel {

void delosStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDelos(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDelosRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
