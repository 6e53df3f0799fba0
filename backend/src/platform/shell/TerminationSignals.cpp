#include "platform/shell/TerminationSignals.h"

#include <Poco/Exception.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

namespace vantorel::platform {

namespace {

// A POSIX semaphore is the event: sem_post is one of the few calls a signal handler may make.
sem_t& terminationSemaphore() {
    static sem_t semaphore;
    static const bool initialised = [] {
        if (::sem_init(&semaphore, 0, 0) != 0) {
            throw Poco::SystemException("cannot create the termination event", std::strerror(errno));
        }
        return true;
    }();
    (void)initialised;
    return semaphore;
}

sem_t* gSemaphore = nullptr;
// Lock-free atomics, which a signal handler may use, read on any thread.
// A termination signal the handler took (its number), as against a request made from code.
std::atomic<int> gSignalled{0};
// Set while a new run in place of the process is coming: gHoldingThread holds the termination signals.
std::atomic<bool> gHolding{false};
pthread_t gHoldingThread;
// Handlers under way. The holding thread waits until none is: a handler that read the flag before it was
// set could otherwise record its signal only after the holding thread had taken what was recorded, and
// the signal would be lost with this run.
std::atomic<int> gHandlersUnderWay{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The one thread that takes the termination signals: every thread started after installTerminationSignals
// blocks them, as its starter did. A handler on whichever thread the kernel picked could be ended by a new
// run's re-execution after it had taken a signal and before it had passed it on, and the stop was lost;
// this thread is stopped before the re-execution, after which a signal waits on the process.
pthread_t gWatcher;
// The process whose watcher runs: a child of fork has none.
std::atomic<pid_t> gWatcherProcess{0};
std::atomic<bool> gWatcherStop{false};

void record(int signalNumber) {
    gSignalled.store(signalNumber);
    if (gSemaphore != nullptr) ::sem_post(gSemaphore);
}

extern "C" void* watchTerminationSignals(void*) {
    const sigset_t termination = terminationSignalSet();
    // A signal ends the wait at once; the tick only bounds how long holdTerminationSignals waits for this
    // thread to end.
    const struct timespec tick {0, 50 * 1000 * 1000};
    while (!gWatcherStop.load()) {
        const int signalNumber = ::sigtimedwait(&termination, nullptr, &tick);
        if (signalNumber > 0) record(signalNumber);
    }
    return nullptr;
}

// Ends the watcher, if this process has one, once it has recorded what it took.
void stopWatcher() noexcept {
    if (gWatcherProcess.load() != ::getpid()) return;
    gWatcherStop.store(true);
    ::pthread_join(gWatcher, nullptr);
    gWatcherProcess.store(0);
}

// A handler only for a thread that does not block the signals: one started before
// installTerminationSignals (after it, none does).
extern "C" void onTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    // Sequentially consistent with the holding thread's store of the flag and its read of this count: either
    // the holding thread waits for this handler, or this handler sees the flag.
    gHandlersUnderWay.fetch_add(1);
    if (gHolding.load() && !::pthread_equal(::pthread_self(), gHoldingThread)) {
        // Pending on the holding thread, which blocks it: it goes with that thread into the new run.
        ::pthread_kill(gHoldingThread, signalNumber);
    } else {
        record(signalNumber);
    }
    gHandlersUnderWay.fetch_sub(1);
    errno = savedErrno;
}

void setHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw Poco::SystemException("cannot install a signal handler", std::strerror(errno));
    }
}

} // namespace

void installTerminationSignals() {
    gSemaphore = &terminationSemaphore();
    while (::sem_trywait(gSemaphore) == 0) {
    }
    gSignalled.store(0);
    gHolding.store(false);
    setHandler(SIGPIPE, SIG_IGN);
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) setHandler(signalNumber, onTerminationSignal);
    // Blocked here and so on every thread started from here on: only the watcher takes them.
    const sigset_t termination = terminationSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // A run in place of an earlier one may find one waiting on this thread, which that run held it on.
    const struct timespec now {};
    for (int signalNumber; (signalNumber = ::sigtimedwait(&termination, nullptr, &now)) > 0;) record(signalNumber);
    if (gWatcherProcess.load() == ::getpid()) return;
    gWatcherStop.store(false);
    const int error = ::pthread_create(&gWatcher, nullptr, watchTerminationSignals, nullptr);
    if (error != 0) throw Poco::SystemException("cannot start the termination signals' thread", std::strerror(error));
    gWatcherProcess.store(::getpid());
}

sigset_t terminationSignalSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, signalNumber);
    return set;
}

void holdTerminationSignals() noexcept {
    const sigset_t termination = terminationSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    gHoldingThread = ::pthread_self();
    // Published with the flag: a handler that sees the flag sees the thread.
    gHolding.store(true);
    // From now on a signal waits on the process (every other thread blocks it) until it is taken here or
    // by the new run.
    stopWatcher();
    // A handler that began before the flag was seen has recorded its signal once this count is zero; a
    // handler is a few instructions, so this wait is short even when its thread was preempted.
    while (gHandlersUnderWay.load() != 0) ::sched_yield();
}

bool takeSignalledTermination() noexcept {
    bool taken = gSignalled.exchange(0) != 0;
    const sigset_t termination = terminationSignalSet();
    const struct timespec now {};
    // Held ones wait on this thread (or on the process): taken here, they end nothing later.
    while (::sigtimedwait(&termination, nullptr, &now) > 0) taken = true;
    return taken;
}

bool terminationSignalled() noexcept { return gSignalled.load() != 0; }

void waitForTermination() {
    sem_t& semaphore = terminationSemaphore();
    while (::sem_wait(&semaphore) != 0) {
        if (errno != EINTR) throw Poco::SystemException("waiting for termination failed", std::strerror(errno));
    }
}

bool waitForTerminationFor(std::chrono::milliseconds time) {
    sem_t& semaphore = terminationSemaphore();
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    // On the steady clock: a change of the wall clock neither ends the wait early nor makes it longer.
    while (::sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return false;
        if (errno != EINTR) throw Poco::SystemException("waiting for termination failed", std::strerror(errno));
    }
    return true;
}

void requestTermination() noexcept {
    try {
        ::sem_post(&terminationSemaphore());
    } catch (...) {
        // Without an event nobody can be waiting for it.
    }
}

} // namespace vantorel::platform
