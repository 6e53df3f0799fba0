#include "engines/stages/Glue.h"

namespace vantorel {

void glueStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startGlue(DspState&, const EngineConfig&, const StageStart&) {}

void serviceGlueRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
