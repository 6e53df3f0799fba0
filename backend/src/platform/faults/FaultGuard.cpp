#include "platform/faults/FaultGuard.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace vantorel::platform {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Large enough for the handler and a jump even when the stack overflowed; the C library's own minimum
// is not a compile-time constant any more.
std::size_t alternateStackBytes() {
    return std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
}

// The jump point of the innermost guarded call running on this thread, or none. A plain pointer with a
// constant initialiser: the signal handler may read it without running any thread-local set-up.
thread_local sigjmp_buf* activeJump = nullptr;
thread_local bool prepared = false;

// Each signal's handling before ours, consulted by the handler outside any guarded call.
struct sigaction earlierActions[NSIG];
std::once_flag installOnce;

// The thread's alternate signal stack, released when the thread ends.
class AlternateStack {
public:
    void install() noexcept {
        stack_t current{};
        // A stack that someone else gave this thread stays: its owner will release it.
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        const std::size_t bytes = alternateStackBytes();
        memory_ = static_cast<char*>(std::malloc(bytes));
        if (!memory_) return; // still guarded, only a stack overflow is not caught
        stack_t ours{};
        ours.ss_sp = memory_;
        ours.ss_size = bytes;
        ours.ss_flags = 0;
        if (::sigaltstack(&ours, nullptr) != 0) {
            std::free(memory_);
            memory_ = nullptr;
        }
    }

    ~AlternateStack() {
        if (!memory_) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        std::free(memory_);
    }

private:
    char* memory_ = nullptr;
};

thread_local AlternateStack alternateStack;

void passToEarlierHandling(int signal, siginfo_t* info, void* context) {
    const struct sigaction& earlier = earlierActions[signal];
    if (earlier.sa_flags & SA_SIGINFO) {
        if (earlier.sa_sigaction) {
            earlier.sa_sigaction(signal, info, context);
            return;
        }
    } else if (earlier.sa_handler == SIG_IGN) {
        // Only a signal sent by someone can be ignored; a real fault would only run again.
        if (info && info->si_code <= 0) return;
    } else if (earlier.sa_handler != SIG_DFL) {
        earlier.sa_handler(signal);
        return;
    }
    // The default action: the process ends as it would have without this guard. Raised again rather
    // than returned from, so that a signal sent by kill is not lost either (SA_NODEFER: not blocked here).
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void onFaultSignal(int signal, siginfo_t* info, void* context) {
    if (sigjmp_buf* jump = activeJump) siglongjmp(*jump, signal);
    passToEarlierHandling(signal, info, context);
}

void installHandlers() {
    for (const int signal : kGuardedSignals) {
        struct sigaction ours{};
        ours.sa_sigaction = onFaultSignal;
        // SA_ONSTACK: a stack overflow is handled on the alternate stack. SA_NODEFER and an empty mask:
        // the jump out of the handler restores no signal mask (none is saved, to keep system calls off the
        // audio path), so anything blocked while the handler ran would stay blocked, and the thread's next
        // fault would end the process.
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&ours.sa_mask);
        ::sigaction(signal, &ours, &earlierActions[signal]);
    }
}

} // namespace

void FaultGuard::prepareThread() noexcept {
    if (prepared) return;
    std::call_once(installOnce, installHandlers);
    alternateStack.install();
    prepared = true;
}

bool FaultGuard::threadPrepared() noexcept {
    return prepared;
}

bool FaultGuard::run(Body body, void* context) {
    prepareThread();
    sigjmp_buf jump;
    sigjmp_buf* const outer = activeJump;
    // No mask saved: that would be a system call per guarded call (see installHandlers).
    if (sigsetjmp(jump, 0) != 0) {
        activeJump = outer;
        return false;
    }
    activeJump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    try {
        body(context);
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must unwind to its end, or the process aborts.
        activeJump = outer;
        throw;
    } catch (...) {
        activeJump = outer;
        return false;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    activeJump = outer;
    return true;
}

} // namespace vantorel::platform
