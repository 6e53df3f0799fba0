#include "streaming/StreamManager.h"

namespace vantorel {

StreamManager::StreamManager() = default;
StreamManager::~StreamManager() = default;

} // namespace vantorel
