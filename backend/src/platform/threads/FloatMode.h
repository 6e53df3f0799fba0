#pragma once

namespace vantorel::platform {

// Denormal floats make recursive filters and envelopes decaying towards zero run many times slower.
// The audio callback turns on flush-to-zero and denormals-are-zero for its thread; tests do the same
// so that they measure the arithmetic the audio thread really performs.
void enableFlushToZero() noexcept;

// True when both flush-to-zero and denormals-are-zero are on for the calling thread.
bool flushToZeroEnabled() noexcept;

// Turns both modes on for the lifetime of the object and restores the previous control word after.
class ScopedFlushToZero {
public:
    ScopedFlushToZero() noexcept;
    ~ScopedFlushToZero();
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    unsigned int previous_;
};

} // namespace vantorel::platform
