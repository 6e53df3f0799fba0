#pragma once

namespace vantorel::platform {

// Runs foreign code (a plug-in's functions) so that a fault inside it costs that one call and not the
// process: a memory fault, bus error, arithmetic fault or illegal instruction (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL), a stack overflow, or a C++ exception let out, all end the call with `run` returning false.
//
// How: the four signals get one handler for the whole process, installed at the first preparation. A
// thread that runs guarded code gets an alternate signal stack (so a stack overflow can still be
// handled) and a jump point per guarded call; the handler jumps back to it. Outside any guarded call
// the signal goes on to the handler that was installed before this one, or to the default action, so
// the service's own faults still end the process and stay visible.
//
// What it cannot save the process from: foreign code that aborts, exits or hangs; faults on threads of
// its own or while the library is being opened or closed; a fault while it holds a lock (its own, or
// the C library's, as inside malloc): the jump skips the unlocking and its destructors; memory it has
// corrupted. Under AddressSanitizer the sanitizer's own handling of these signals must be switched off
// (ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0) for the guard to see them.
class FaultGuard {
public:
    using Body = void (*)(void* context);

    // Installs the process-wide handlers (once) and this thread's alternate stack (once per thread; the
    // stack is released when the thread ends). It allocates and makes system calls: a real-time thread
    // calls it in its one-time set-up, before its first guarded call. Cheap on later calls.
    static void prepareThread() noexcept;

    // True when this thread has been prepared.
    static bool threadPrepared() noexcept;

    // Runs body(context). True when it returned normally; false when it raised one of the four signals
    // or let an exception out (then whatever it wrote before the fault stays written). Prepares the
    // thread first when that has not been done. Guarded calls may nest. A thread cancellation passing
    // through is let on its way, as it must be.
    static bool run(Body body, void* context);
};

} // namespace vantorel::platform
