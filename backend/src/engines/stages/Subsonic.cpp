#include "engines/stages/Subsonic.h"

namespace vantorel {

void startSubsonic(DspState&, const EngineConfig&, const StageStart&) {}

void serviceSubsonicRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
