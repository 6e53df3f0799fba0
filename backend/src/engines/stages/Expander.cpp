#include "engines/stages/Expander.h"

namespace vantorel {

void expanderStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void startExpander(DspState&, const EngineConfig&, const StageStart&) {}

void serviceExpanderRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
