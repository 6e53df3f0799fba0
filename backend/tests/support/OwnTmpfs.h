#pragma once

// Header-only: a child process with a mount namespace of its own and a small tmpfs in it, so that a test
// can fill a disk, make it read-only or run out of inodes without touching anyone else's. The tests run
// as root, which mounting needs.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel::test {

// What a child process with a tmpfs of its own reported: its exit code (20: no tmpfs could be mounted)
// and its lines.
struct ChildReport {
    int exitCode = -1;
    std::vector<std::string> lines;
};

// Runs `body` in a child process that has a mount namespace of its own with a tmpfs (`options`, such as
// "size=1m") on `disk`, seen by nobody else and gone with the child. The body reports lines through
// `out`; its result is the child's exit code.
inline ChildReport inOwnTmpfs(const std::string& disk, const char* options,
                              const std::function<int(std::vector<std::string>& out)>& body) {
    ChildReport report;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return report;
    const pid_t child = ::fork();
    if (child < 0) return report;
    if (child == 0) {
        ::close(pipeEnds[0]);
        int code = 0;
        std::vector<std::string> lines;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, options) != 0) {
            code = 20;
        } else {
            code = body(lines);
        }
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        if (::write(pipeEnds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) code = 12;
        ::close(pipeEnds[1]);
        ::_exit(code);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) report.exitCode = WEXITSTATUS(status);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) report.lines.push_back(line);
    return report;
}

// Makes the tmpfs on `disk` read-only or writable again (in the child's namespace).
inline bool remount(const std::string& disk, bool readOnly) {
    return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
}

} // namespace vantorel::test
