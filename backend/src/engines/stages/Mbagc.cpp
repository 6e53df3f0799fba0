#include "engines/stages/Mbagc.h"

namespace vantorel {

void mbagcStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMbagc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMbagcRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
