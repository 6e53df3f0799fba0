#include "engines/stages/Declip.h"

namespace vantorel {

uint32_t declipChannel(float*, uint32_t, uint32_t, uint32_t, float, DeclipChannel&) noexcept { return 0; }

void resetDeclipChannel(DeclipChannel& run) noexcept {
    run.inRun = 0;
    run.lastGood = 0.0f;
}

void startDeclip(DspState&, const EngineConfig&, const StageStart&) {}

void serviceDeclipRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
