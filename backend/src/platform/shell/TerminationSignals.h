#pragma once

#include <chrono>
#include <csignal>

namespace vantorel::platform {

// The one termination event of the process. SIGTERM (service stop, system shutdown), SIGINT (Ctrl+C),
// SIGQUIT (Ctrl+\) and SIGHUP (terminal closed) all set it; SIGPIPE is ignored so that a peer closing
// a socket or pipe surfaces as a write error instead of killing the process.
//
// Installs the handlers; call once before waiting. Requests made before the call are discarded, but a
// termination signal held across a new run in place of the process (holdTerminationSignals) arrives now:
// the signals are unblocked on the calling thread once the handlers are in place.
void installTerminationSignals();

// The termination signals: SIGTERM, SIGINT, SIGQUIT and SIGHUP.
sigset_t terminationSignalSet() noexcept;

// A new run in place of this process is coming (reexecuteSelf): from now on the termination signals are
// blocked on the calling thread, and one that reaches another thread is passed on to it, where it waits,
// across the re-execution (which keeps them blocked), for the new run's handlers. Nothing is lost and
// nothing ends the new run before it can stop cleanly.
void holdTerminationSignals() noexcept;

// Whether a termination was asked by a signal (not by requestTermination) since the handlers were
// installed, one held by holdTerminationSignals included. Consumes them: a stop taken here no longer reaches
// a new run. Call on the thread that holds the signals.
bool takeSignalledTermination() noexcept;

// Whether a termination was asked by a signal since the handlers were installed, without consuming it: for
// a thread that watches while another is busy (the one that waits for termination takes it later). Any
// thread.
bool terminationSignalled() noexcept;

// Blocks the calling thread until a termination has been requested, then consumes that request.
void waitForTermination();

// The same for at most `time`: true when a termination was requested (and consumed) meanwhile.
bool waitForTerminationFor(std::chrono::milliseconds time);

// Sets the event from code; callable from any thread.
void requestTermination() noexcept;

} // namespace vantorel::platform
