#pragma once

// Header-only: the built service run as a daemon ("--daemon" with a pid file), as an operator or a service
// manager starts it: the process the test starts ends at once, and the daemon it leaves is no child of the
// test (its lines go to its log file; a daemon has no console). Should the test end before it stopped the
// daemon, the daemon, and any other process its pid file names by then, is ended with SIGKILL.

#include "support/ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

class ServiceDaemon {
public:
    // Starts `executable` with "--daemon" and `arguments` in `workingFolder`; `pidFile` is where the test
    // expects the pid file, however the arguments name it. Waits (bounded) for the pid file.
    ServiceDaemon(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::string& programData, const std::string& workingFolder, std::string pidFile)
        : pidFile_(std::move(pidFile)) {
        std::vector<std::string> all{"--daemon"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        {
            ServiceProcess parent(executable, all, programData, {}, workingFolder);
            parentExitCode_ = parent.exitCode();
        }
        const auto until = std::chrono::steady_clock::now() + kServiceProcessBound;
        while ((pid_ = pidIn(pidFile_)) <= 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~ServiceDaemon() {
        if (pid_ <= 0 || ended_) return;
        ::kill(pid_, SIGKILL);
        const int named = pidIn(pidFile_);
        if (named > 0 && named != pid_) ::kill(named, SIGKILL);
    }

    ServiceDaemon(const ServiceDaemon&) = delete;
    ServiceDaemon& operator=(const ServiceDaemon&) = delete;

    // The exit code of the process the test started (the daemon's parent); none when it did not end.
    std::optional<int> parentExitCode() const { return parentExitCode_; }
    // The process id the pid file named first; 0 when no pid file appeared within the bound.
    int pid() const { return pid_; }
    bool running() const { return pid_ > 0 && runs(pid_); }

    // Sends `signalNumber` and waits (bounded) for the daemon to end; false when it still runs.
    bool stop(int signalNumber) {
        if (pid_ <= 0) return false;
        ::kill(pid_, signalNumber);
        const auto until = std::chrono::steady_clock::now() + kServiceProcessBound;
        while (runs(pid_)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ended_ = true;
        return true;
    }

    // The process id a pid file holds; 0 when there is none (yet).
    static int pidIn(const std::string& pidFile) {
        try {
            return std::stoi(readAll(pidFile));
        } catch (const std::exception&) {
            return 0;
        }
    }

    static bool runs(int pid) {
        // A process that ended but was not reaped yet is a zombie: it no longer runs.
        const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

private:
    static std::string readAll(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string pidFile_;
    std::optional<int> parentExitCode_;
    int pid_ = 0;
    bool ended_ = false;
};

} // namespace vantorel::test
