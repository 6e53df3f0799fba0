#include "engines/stages/BassMono.h"

namespace vantorel {

void bassMonoStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startBassMono(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassMonoRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
