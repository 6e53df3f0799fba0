#include "engines/stages/Autoeq.h"

namespace vantorel {

void autoeqStage(DspState&, const EngineConfig&, const StageBlock&) noexcept {}

void initialiseAutoeq(DspState&, const EngineConfig&, const StageStart&) {}

void serviceAutoeqRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
