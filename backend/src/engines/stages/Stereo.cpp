#include "engines/stages/Stereo.h"

namespace vantorel {

void stereoStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startStereo(DspState&, const EngineConfig&, const StageStart&) {}

void serviceStereoRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
