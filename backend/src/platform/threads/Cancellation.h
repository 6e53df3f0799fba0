#pragma once

namespace vantorel::platform {

// An audio library may end its callback thread by cancellation (the JACK library cancels its process
// thread, asynchronously, when a client is closed). Cancellation unwinds the thread's stack, which the
// engine's block must never see half-way: code that cannot be unwound runs inside it (the plug-in slots
// are noexcept and the fault guard lets a cancellation through). A callback holds cancellation off for
// its whole block and lets it go once the block is done.

// Holds off cancellation of the calling thread; returns the previous state for releaseCancellation.
// No system call, no allocation: fit for the audio thread.
int holdCancellation() noexcept;

// Puts back the state holdCancellation returned. A cancellation that arrived meanwhile takes effect here
// (at once when the thread's cancellation is asynchronous, else at its next cancellation point): it may
// unwind the caller, so call it where the caller's own code is done, never inside a destructor or
// anything noexcept.
void releaseCancellation(int previous);

} // namespace vantorel::platform
