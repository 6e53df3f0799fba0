#pragma once

#include <chrono>
#include <csignal>

namespace vantorel::platform {

// The one termination event of the process. SIGTERM (service stop, system shutdown), SIGINT (Ctrl+C),
// SIGQUIT (Ctrl+\) and SIGHUP (terminal closed) all set it; SIGPIPE is ignored so that a peer closing
// a socket or pipe surfaces as a write error instead of killing the process.
//
// Installs them; call once, early on the main thread, before it starts other threads, and before waiting.
// From then on the calling thread and every thread started after the call block the signals, and one
// thread of this module's own takes them. Requests made before the call are discarded, but a termination
// signal held across a new run in place of the process (holdTerminationSignals) is taken now.
void installTerminationSignals();

// The termination signals: SIGTERM, SIGINT, SIGQUIT and SIGHUP.
sigset_t terminationSignalSet() noexcept;

// A new run in place of this process is coming (reexecuteSelf): from now on no thread takes the termination
// signals (the thread that took them ends, and a thread started before installTerminationSignals passes
// one on to the calling thread), so one waits on the process or on this thread, across the re-execution
// (which keeps them blocked), for the new run. Nothing is lost and nothing ends the new run before it can
// stop cleanly.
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
