#pragma once

namespace vantorel::platform {

// The one termination event of the process. SIGTERM (service stop, system shutdown), SIGINT (Ctrl+C),
// SIGQUIT (Ctrl+\) and SIGHUP (terminal closed) all set it; SIGPIPE is ignored so that a peer closing
// a socket or pipe surfaces as a write error instead of killing the process.
//
// Installs the handlers; call once before waiting. Requests made before the call are discarded.
void installTerminationSignals();

// Blocks the calling thread until a termination has been requested, then consumes that request.
void waitForTermination();

// Sets the event from code; callable from any thread.
void requestTermination() noexcept;

} // namespace vantorel::platform
