#pragma once

namespace vantorel::platform {

// Gives the calling thread a lower scheduling priority than normal (a positive nice value of its own),
// for monitors that must never compete with the audio threads. Failure changes nothing.
void lowerCurrentThreadPriority() noexcept;

} // namespace vantorel::platform
