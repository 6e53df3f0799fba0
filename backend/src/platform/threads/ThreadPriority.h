#pragma once

#include <cstdint>

namespace vantorel::platform {

// Gives the calling thread a lower scheduling priority than normal (a positive nice value of its own),
// for monitors that must never compete with the audio threads. Failure changes nothing. The thread is
// remembered as below normal until it ends, so that a process priority class set later leaves it there.
void lowerCurrentThreadPriority() noexcept;

// Whether the thread of this id has lowered itself through lowerCurrentThreadPriority and still runs.
bool isBelowNormalThread(int32_t threadId) noexcept;

} // namespace vantorel::platform
