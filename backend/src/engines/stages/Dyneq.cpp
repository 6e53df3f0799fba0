#include "engines/stages/Dyneq.h"

namespace vantorel {

void dyneqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDyneq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDyneqRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
