// The new run of a program in place of the running one: every descriptor beyond the standard three is
// closed on the way, the new run is the same executable with the given arguments, and a termination signal
// sent meanwhile waits for the new run's handlers instead of ending it.
#include "platform/shell/ProcessRestart.h"

#include "platform/shell/TerminationSignals.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace process_restart_test {
using namespace vantorel::platform;

namespace {

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

} // namespace

TEST(ProcessRestart, EveryDescriptorBeyondTheStandardThreeIsMarkedToCloseAndTheyStayOpen) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    const int standardFlags[3] = {::fcntl(0, F_GETFD), ::fcntl(1, F_GETFD), ::fcntl(2, F_GETFD)};
    for (const int fd : {pipeEnds[0], pipeEnds[1], socket}) ASSERT_FALSE(closesOnExec(fd));

    closeDescriptorsOnExec();

    for (const int fd : {pipeEnds[0], pipeEnds[1], socket}) {
        EXPECT_TRUE(closesOnExec(fd)) << fd;
        EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "still open: " << fd;
    }
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(::fcntl(fd, F_GETFD), standardFlags[fd]) << "standard stream " << fd;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(socket);
}

TEST(ProcessRestart, TheNewRunIsThisExecutableWithTheGivenArguments) {
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(output[1], 1);
        ::close(output[0]);
        ::close(output[1]);
        reexecuteSelf({"restarted-test", "--gtest_list_tests", "--gtest_filter=ProcessRestart.*"});
        ::_exit(99);
    }
    ::close(output[1]);
    std::string listed;
    char buffer[512];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        listed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "99: the new run never started";
    EXPECT_NE(listed.find("TheNewRunIsThisExecutableWithTheGivenArguments"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("SystemdServiceRegistrar"), std::string::npos) << "the filter was not passed: " << listed;
}

TEST(ProcessRestart, WithoutArgumentsNothingIsStarted) {
    EXPECT_EQ(reexecuteSelf({}), "no program name to start with");
}

// A SIGTERM that arrives while the new run is being started (here: sent before the re-execution, held on the
// way) neither ends the new run by its default action nor is lost: it stays blocked and pending there until
// handlers take it. The new run here lists tests and ends with 0 without ever taking it; emptied masks would
// end it with SIGTERM at once.
TEST(ProcessRestart, ATerminationSignalSentMeanwhileStaysBlockedAndPendingInTheNewRun) {
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(output[1], 1);
        ::close(output[0]);
        ::close(output[1]);
        installTerminationSignals();
        holdTerminationSignals();
        ::kill(::getpid(), SIGTERM);
        reexecuteSelf({"restarted-test", "--gtest_list_tests", "--gtest_filter=ProcessRestart.*"});
        ::_exit(99);
    }
    ::close(output[1]);
    std::string listed;
    char buffer[512];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        listed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the new run was ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "99: the new run never started";
    EXPECT_NE(listed.find("ATerminationSignalSentMeanwhile"), std::string::npos) << listed;
}

// The new run's environment: this one's, less every variable given, plus those given a value; a name that
// merely begins like a given one stays, as does a malformed entry, and a name no variable can have is
// refused before anything is replaced.
TEST(ProcessRestart, TheNewRunsEnvironmentIsThisOnesWithTheGivenVariablesSetOrRemoved) {
    const char* const environment[] = {"PATH=/usr/bin", "HELD=old", "HELD_TOO=stays", "GONE=x", "NOVALUE", nullptr};
    EXPECT_EQ(environmentWith(environment, {{"HELD", "new"}, {"GONE", ""}, {"ABSENT", ""}, {"ADDED", "1"}}),
              (std::vector<std::string>{"PATH=/usr/bin", "HELD_TOO=stays", "NOVALUE", "HELD=new", "ADDED=1"}));
    EXPECT_EQ(environmentWith(environment, {}),
              (std::vector<std::string>{"PATH=/usr/bin", "HELD=old", "HELD_TOO=stays", "GONE=x", "NOVALUE"}));
    EXPECT_EQ(reexecuteSelf({"restarted-test"}, {{"A=B", "x"}}), "no environment variable is called 'A=B'");
    EXPECT_EQ(reexecuteSelf({"restarted-test"}, {{"", "x"}}), "no environment variable is called ''");
}

// A new run is named "exe" by the kernel, and takes its program's name back; a run named otherwise keeps
// its name, and a program name that is no name leaves "exe" as it is. Each case runs on a thread of its own,
// whose name is the one changed.
TEST(ProcessRestart, ARunNamedExeTakesItsProgramsNameBackAndAnyOtherKeepsItsOwn) {
    struct Case {
        const char* current;
        std::string program;
        const char* expected;
    };
    const Case cases[] = {
        {"exe", "/usr/bin/vantorel", "vantorel"},
        {"exe", "vantorel", "vantorel"},
        {"exe", "./build/vantorel-service-run", "vantorel-servic"},
        {"exe", "/opt/exe", "exe"},
        {"exe", "/opt/", "exe"},
        {"exe", "", "exe"},
        {"vantorel-old", "/usr/bin/vantorel", "vantorel-old"},
        {"exec", "/usr/bin/vantorel", "exec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " with '" + c.program + "'");
        char named[16] = {};
        std::thread([&] {
            ::prctl(PR_SET_NAME, c.current);
            nameAfterProgram(c.program);
            ::prctl(PR_GET_NAME, named);
        }).join();
        EXPECT_STREQ(named, c.expected);
    }
}

} // namespace process_restart_test
} // namespace
