#include "engines/stages/Agc.h"

namespace vantorel {

void serviceAgcRequests(DspState&, const EngineConfig&) noexcept {}

} // namespace vantorel
