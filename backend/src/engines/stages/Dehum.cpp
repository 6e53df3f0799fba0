#include "engines/stages/Dehum.h"

namespace vantorel {

void startDehum(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDehumRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
