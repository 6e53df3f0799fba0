#include "engines/stages/Softclip.h"

namespace vantorel {

void softclipBlock(SoftclipState&, const StageBlock&) noexcept {}

void startSoftclip(DspState&, const EngineConfig&, const StageStart&) {}

void serviceSoftclipRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
