// The built executable as a child process: start-up lines, seeding, the termination signals, exit
// codes of the command line, the pid file and the data-root fallbacks.
#include "support/Peers.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>

using vantorel::test::TemporaryFolder;

namespace {

// Upper limit on every wait for a console line or an exit, so a hung child fails the test instead
// of blocking it.
constexpr auto kBound = std::chrono::seconds(30);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The executable's folder after realpath resolves links and relative parts, without the trailing
// slash that Poco's Path adds. It is empty when the file cannot be resolved. The expected console
// and log lines are built from this form.
std::string realFolderOf(const std::string& file) {
    char resolved[PATH_MAX];
    if (::realpath(file.c_str(), resolved) == nullptr) return {};
    std::string folder = Poco::Path(resolved).parent().toString();
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

// One run of the service with its console output collected line by line.
class ServiceProcess {
public:
    // Standard output and error share one pipe. The reader thread stores each line under the mutex
    // and wakes any waitForLine.
    ServiceProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& programData) {
        // PROGRAMDATA decides where the data root goes; the tests give it a temporary folder, an
        // empty value or a plain file.
        Poco::Process::Env env{{"PROGRAMDATA", programData}};
        Poco::ProcessHandle handle =
            Poco::Process::launch(executable, arguments, Poco::Path::current(), nullptr, &pipe_, &pipe_, env);
        pid_ = handle.id();
        reader_ = std::thread([this] {
            Poco::PipeInputStream in(pipe_);
            for (std::string line; std::getline(in, line);) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
                changed_.notify_all();
            }
        });
    }

    // A child not yet reaped by exitCode is killed and reaped here, so none outlives the test. The
    // reader is joined only after that, since it reads until the output ends.
    ~ServiceProcess() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    Poco::ProcessHandle::PID pid() const { return pid_; }

    // True once a console line holding `text` has appeared (bounded wait).
    bool waitForLine(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate scans every line collected so far, so a line that arrived before the call
        // also counts. It returns false once kBound passes.
        return changed_.wait_for(lock, kBound, [&] {
            for (const auto& line : lines_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    void signal(int signalNumber) { ::kill(pid_, signalNumber); }

    // The exit code, or nothing when the process was killed by a signal or did not end within the bound.
    std::optional<int> exitCode() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        // Polls with WNOHANG every 10 ms until the child ends or kBound passes. The status is
        // kept, so later calls, lines() and the destructor do not wait on it again.
        while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // A child killed by a signal gives nothing, so a comparison with 0 fails for a crash just
        // as for a hang.
        if (!exitStatus_ || !WIFEXITED(*exitStatus_)) return std::nullopt;
        return WEXITSTATUS(*exitStatus_);
    }

    // The lines so far; after the exit, all of them.
    std::vector<std::string> lines() {
        // After the exit the reader is joined first, so the copy holds every line; before the
        // exit, it holds only those read so far.
        if (exitStatus_ && reader_.joinable()) reader_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    Poco::Pipe pipe_;
    Poco::ProcessHandle::PID pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::optional<int> exitStatus_;
};

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A copy of the executable under another name, with the template beside it.
struct CopiedInstallation {
    TemporaryFolder folder;
    std::string exeDir = folder.path() + "/bin";
    std::string executable = exeDir + "/renamed-processor";

    // Lays out bin/renamed-processor with bin/config/vantorel.cfg.example beside it, so the
    // service runs under a name and folder other than the built one.
    CopiedInstallation() {
        Poco::File(exeDir + "/config").createDirectories();
        Poco::File(VANTOREL_EXECUTABLE).copyTo(executable);
        Poco::File(std::string(VANTOREL_SOURCE_DIR) + "/config/vantorel.cfg.example")
            .copyTo(exeDir + "/config/vantorel.cfg.example");
    }
};

} // namespace

TEST(VantorelExecutable, StartsLogsSeedsAndStopsCleanlyOnEachTerminationSignal) {
    const std::string exeDir = realFolderOf(VANTOREL_EXECUTABLE);
    const std::string templateText = readFile(std::string(VANTOREL_SOURCE_DIR) + "/config/vantorel.cfg.example");
    // Each signal gets a fresh data folder, so each run seeds its configuration anew and writes a
    // log of its own.
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        TemporaryFolder programData;
        const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
        const std::string logFile = root + "/logs/vantorel.log";
        ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
        ASSERT_TRUE(service.waitForLine("logging to '")) << join(service.lines());
        // A peer closing a pipe or socket must not end the service.
        service.signal(SIGPIPE);
        // The SIGPIPE sent just before must have left the service running, so this signal alone
        // decides the exit code.
        service.signal(signalNumber);
        EXPECT_EQ(service.exitCode(), 0);

        const auto console = service.lines();
        ASSERT_FALSE(console.empty());
        // The console's last line is the stop message. Its first line is the seeding line naming
        // the configuration copied from the template beside the executable, and the copy must
        // match that template exactly.
        EXPECT_EQ(console.back(), "Quillbrook Vantorel stopped cleanly");
        const std::string cfg = root + "/config/vantorel.cfg";
        EXPECT_EQ(console.front(), "seeded " + cfg + " from " + exeDir + "/config/vantorel.cfg.example");
        EXPECT_EQ(readFile(cfg), templateText);

        const auto lines = readLines(logFile);
        // The log must hold exactly the start, logging and stop lines at information level, each
        // followed by its source location in parentheses.
        ASSERT_EQ(lines.size(), 3u) << join(lines);
        EXPECT_NE(lines[0].find(" [Information] vantorel.app: Quillbrook Vantorel 35.0925 starting (exe=" + exeDir +
                                ", root=" + root + ")  (VantorelService.cpp:"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find(" [Information] vantorel.app: logging to '" + logFile + "' (level information)  ("),
                  std::string::npos)
            << lines[1];
        EXPECT_NE(lines[2].find(" [Information] vantorel.app: Quillbrook Vantorel stopped cleanly  ("),
                  std::string::npos)
            << lines[2];
    }
}

TEST(VantorelExecutable, CommandLineErrorsExitWith70) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // An unknown option and a missing option value must both give exit code 70 and print the
    // parser's message. Neither may create the data folder under PROGRAMDATA.
    const Case cases[] = {
        {{"--no-such-option"}, "Unknown option specified: no-such-option"},
        {{"--pidfile"}, "Missing option argument: pidfile requires path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TemporaryFolder programData;
        ServiceProcess service(VANTOREL_EXECUTABLE, c.arguments, programData.path());
        EXPECT_EQ(service.exitCode(), 70);
        EXPECT_NE(join(service.lines()).find(c.message), std::string::npos) << join(service.lines());
        EXPECT_FALSE(Poco::File(programData.path() + "/Orrisfield").exists());
    }
}

TEST(VantorelExecutable, ThePidFileOptionKeepsWorking) {
    TemporaryFolder programData;
    const std::string pidFile = programData.file("vantorel.pid");
    ServiceProcess service(VANTOREL_EXECUTABLE, {"--pidfile=" + pidFile}, programData.path());
    ASSERT_TRUE(service.waitForLine("logging to '"));
    // While the service runs, the pid file holds the child's pid and a newline; a clean stop must
    // remove it.
    EXPECT_EQ(readFile(pidFile), std::to_string(service.pid()) + "\n");
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(Poco::File(pidFile).exists());
}

TEST(VantorelExecutable, WithoutProgramDataARenamedCopyKeepsItsFilesBesideItself) {
    CopiedInstallation install;
    // With PROGRAMDATA empty, the root is the executable's own folder, so the configuration and
    // the log are written beside the renamed copy.
    ServiceProcess service(install.executable, {}, "");
    ASSERT_TRUE(service.waitForLine("logging to '"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto console = join(service.lines());
    EXPECT_NE(console.find("starting (exe=" + install.exeDir + ", root=" + install.exeDir + ")"), std::string::npos)
        << console;
    EXPECT_TRUE(Poco::File(install.exeDir + "/config/vantorel.cfg").exists());
    EXPECT_TRUE(Poco::File(install.exeDir + "/logs/vantorel.log").exists());
}

TEST(VantorelExecutable, ADataRootThatCannotBeCreatedFallsBackToTheExecutableFolder) {
    CopiedInstallation install;
    TemporaryFolder scratch;
    const std::string blocker = scratch.file("plain-file");
    std::ofstream(blocker) << "x";
    // PROGRAMDATA names a plain file, so the data root beneath it cannot be created. The first
    // console line reports this, yet the service still starts with its root in the executable's
    // folder.
    ServiceProcess service(install.executable, {}, blocker);
    ASSERT_TRUE(service.waitForLine("logging to '"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto lines = service.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("cannot create '" + blocker + "/Orrisfield/Quillbrook/Vantorel' (", 0), 0u)
        << join(lines);
    EXPECT_NE(join(lines).find("root=" + install.exeDir + ")"), std::string::npos) << join(lines);
    EXPECT_TRUE(Poco::File(install.exeDir + "/logs/vantorel.log").exists());
}
