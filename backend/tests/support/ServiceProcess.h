#pragma once

// Header-only: the built executable as a child process with its console output collected line by line,
// for tests that run the service as it runs on a machine.

#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace vantorel::test {

// One run of the service with its console output collected line by line.
// How long a line or the exit is waited for.
constexpr auto kServiceProcessBound = std::chrono::seconds(30);

class ServiceProcess {
public:
    // Started in `workingFolder`, or in the test's own when it is empty.
    ServiceProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& programData, Poco::Process::Env env = {},
                   const std::string& workingFolder = {}) {
        env["PROGRAMDATA"] = programData;
        Poco::ProcessHandle handle =
            Poco::Process::launch(executable, arguments, workingFolder.empty() ? Poco::Path::current() : workingFolder,
                                  nullptr, &pipe_, &pipe_, env);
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
        return changed_.wait_for(lock, kServiceProcessBound, [&] {
            for (const auto& line : lines_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    void signal(int signalNumber) { ::kill(pid_, signalNumber); }

    // The exit code, or nothing when the process was killed by a signal or did not end within the bound.
    std::optional<int> exitCode() {
        waitForEnd();
        if (!exitStatus_ || !WIFEXITED(*exitStatus_)) return std::nullopt;
        return WEXITSTATUS(*exitStatus_);
    }

    // The signal that ended the process, or nothing when it exited by itself or did not end within the
    // bound.
    std::optional<int> endingSignal() {
        waitForEnd();
        if (!exitStatus_ || !WIFSIGNALED(*exitStatus_)) return std::nullopt;
        return WTERMSIG(*exitStatus_);
    }

    // The lines so far; after the exit, all of them.
    std::vector<std::string> lines() {
        if (exitStatus_ && reader_.joinable()) reader_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void waitForEnd() {
        const auto deadline = std::chrono::steady_clock::now() + kServiceProcessBound;
        while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    Poco::Pipe pipe_;
    Poco::ProcessHandle::PID pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::optional<int> exitStatus_;
};


} // namespace vantorel::test
