#include "engines/stages/Eq.h"

namespace vantorel {

void eqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startEq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceEqRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
