// The termination event: a signal sets it, and while a new run in place of the process is being prepared
// the signals are held: no thread takes one any more (a thread started before the handlers passes it on to
// the preparing thread), and takeSignalledTermination finds and consumes every one, so that none is lost nor
// taken twice. Each case runs in a child process: handlers and masks are the process's.
#include "platform/shell/TerminationSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace termination_signals_test {
using namespace vantorel::platform;

namespace {

// Runs `body` in a child process; its exit code (-1 when it ended otherwise, such as by a signal).
int inChild(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20); // a child that hangs ends, by SIGALRM, and fails its case
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Waits, at most 5 s, until `done`.
template <typename Done>
bool within5s(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(TerminationSignals, ASignalBeforeTheHoldIsTakenOnceAndARequestFromCodeIsNoSignal) {
    EXPECT_EQ(inChild([] {
                  installTerminationSignals();
                  requestTermination();
                  waitForTermination();
                  if (takeSignalledTermination()) return 1; // a request from code is no stop by signal
                  ::kill(::getpid(), SIGINT);
                  waitForTermination(); // the handler ran
                  holdTerminationSignals();
                  if (!takeSignalledTermination()) return 2;
                  if (takeSignalledTermination()) return 3; // consumed
                  return 0;
              }),
              0);
}

TEST(TerminationSignals, WhileHeldASignalReachingAThreadStartedBeforeTheHandlersWaitsOnTheHoldingThread) {
    EXPECT_EQ(inChild([] {
                  // A thread started before the handlers, which does not block the signals: the kernel gives
                  // a process's signal to such a thread.
                  std::atomic<bool> stop{false};
                  std::thread other([&] {
                      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  });
                  installTerminationSignals();
                  holdTerminationSignals();
                  for (const int signalNumber : {SIGTERM, SIGHUP}) ::kill(::getpid(), signalNumber);
                  // Passed on to this thread, where it stays pending.
                  sigset_t pending;
                  const bool arrived = within5s([&] {
                      sigpending(&pending);
                      return sigismember(&pending, SIGTERM) == 1 && sigismember(&pending, SIGHUP) == 1;
                  });
                  stop.store(true);
                  other.join();
                  if (!arrived) return 1;
                  if (!takeSignalledTermination()) return 2;
                  sigpending(&pending);
                  if (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGHUP) == 1) return 3;
                  if (takeSignalledTermination()) return 4;
                  return 0;
              }),
              0);
}

// Threads started after the handlers block the signals, so that the module's own thread takes them, and
// once they are held nothing takes one: it waits on the process from the moment it is sent, whatever other
// threads run, until this thread takes it. A thread that had taken it before a new run replaced the process
// would have lost it with the process.
TEST(TerminationSignals, ThreadsStartedLaterBlockThemAndOnceHeldASignalWaitsOnTheProcessUntilTaken) {
    EXPECT_EQ(inChild([] {
                  installTerminationSignals();
                  ::kill(::getpid(), SIGTERM);
                  waitForTermination(); // the module's thread took it
                  if (!terminationSignalled()) return 1;
                  std::atomic<int> blocking{0};
                  std::atomic<bool> stop{false};
                  std::vector<std::thread> others;
                  for (int i = 0; i < 4; ++i) {
                      others.emplace_back([&] {
                          sigset_t mask;
                          ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                          if (sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1) ++blocking;
                          while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      });
                  }
                  holdTerminationSignals();
                  if (!takeSignalledTermination()) return 2; // the one taken before the hold
                  ::kill(::getpid(), SIGTERM);
                  sigset_t pending;
                  sigpending(&pending);
                  const bool waiting = sigismember(&pending, SIGTERM) == 1;
                  const bool recorded = terminationSignalled();
                  stop.store(true);
                  for (std::thread& other : others) other.join();
                  if (blocking.load() != 4) return 3;
                  if (!waiting || recorded) return 4;
                  if (!takeSignalledTermination()) return 5;
                  if (takeSignalledTermination()) return 6;
                  return 0;
              }),
              0);
}

} // namespace termination_signals_test
} // namespace
