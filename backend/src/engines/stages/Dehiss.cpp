#include "engines/stages/Dehiss.h"

namespace vantorel {

void dehissBlock(DehissState&, const StageBlock&) noexcept {}

void startDehiss(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDehissRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
