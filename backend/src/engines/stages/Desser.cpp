#include "engines/stages/Desser.h"

namespace vantorel {

void desserStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startDesser(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDesserRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
