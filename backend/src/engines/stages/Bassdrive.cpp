#include "engines/stages/Bassdrive.h"

namespace vantorel {

void bassdriveStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startBassdrive(DspState&, const EngineConfig&, const StageStart&) {}

void serviceBassdriveRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
