/*
 * Wraps pthread_setcancelstate so a thread can hold off its cancellation and later put back the
 * state it had.
 */
#include "platform/threads/Cancellation.h"

#include <pthread.h>

namespace vantorel::platform {

int holdCancellation() noexcept {
    // Starts as enabled, so the value returned is still a valid state to restore if the call
    // leaves it untouched.
    int previous = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

void releaseCancellation(int previous) {
    ::pthread_setcancelstate(previous, nullptr);
}

} // namespace vantorel::platform
