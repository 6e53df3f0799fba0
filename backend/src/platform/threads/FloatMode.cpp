#include "platform/threads/FloatMode.h"

#include <xmmintrin.h>

namespace vantorel::platform {

namespace {
// MXCSR bits: FTZ (bit 15) flushes denormal results, DAZ (bit 6) treats denormal inputs as zero.
constexpr unsigned int kFlushToZero = 0x8000;
constexpr unsigned int kDenormalsAreZero = 0x0040;
} // namespace

void enableFlushToZero() noexcept {
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
}

bool flushToZeroEnabled() noexcept {
    const unsigned int csr = _mm_getcsr();
    return (csr & kFlushToZero) != 0 && (csr & kDenormalsAreZero) != 0;
}

ScopedFlushToZero::ScopedFlushToZero() noexcept : previous_(_mm_getcsr()) {
    enableFlushToZero();
}

ScopedFlushToZero::~ScopedFlushToZero() {
    _mm_setcsr(previous_);
}

} // namespace vantorel::platform
