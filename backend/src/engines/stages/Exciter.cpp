#include "engines/stages/Exciter.h"

namespace vantorel {

void exciterStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startExciter(DspState&, const EngineConfig&, const StageStart&) {}

void serviceExciterRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
