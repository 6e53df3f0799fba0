// The termination event: a signal sets it, and while a new run in place of the process is being prepared
// the signals are held on the preparing thread: one that another thread receives is passed on to it, and
// takeSignalledTermination finds and consumes every one, so that none is lost nor taken twice. Each case runs
// in a child process: handlers and masks are the process's.
#include "platform/shell/TerminationSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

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

TEST(TerminationSignals, WhileHeldASignalReachingAnotherThreadWaitsOnTheHoldingThreadUntilTaken) {
    EXPECT_EQ(inChild([] {
                  installTerminationSignals();
                  // Another thread, which takes the signals: the kernel gives a process's signal to a thread
                  // that does not block it.
                  std::atomic<bool> stop{false};
                  std::thread other([&] {
                      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  });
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

} // namespace termination_signals_test
} // namespace
