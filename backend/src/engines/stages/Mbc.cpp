#include "engines/stages/Mbc.h"

namespace vantorel {

void mbcStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startMbc(DspState&, const EngineConfig&, const StageStart&) {}

void serviceMbcRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
