#include "engines/stages/Msc.h"

namespace vantorel {

void mscStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMsc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMscRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
