#include "platform/update/DetachedLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace vantorel::platform {

namespace {

// Everything the child needs is prepared before the fork: between fork and exec only async-signal-safe
// calls are allowed in a threaded process.
struct Account {
    std::string name, home, shell;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

int lookUp(uid_t uid, Account& account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) return rc != 0 ? rc : ENOENT;
    account.name = entry.pw_name;
    account.home = entry.pw_dir;
    account.shell = entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh";
    account.gid = entry.pw_gid;
    int count = 64;
    account.groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) < 0) return EINVAL;
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return 0;
}

void writeErrno(int fd, int error) {
    while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void runChild(int reportFd, bool switchUser, uid_t uid, const Account& account, char* const argv[],
                           char* const envp[]) {
    // The service blocks its termination signals for its own signal thread and ignores some: the
    // installer starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);

    if (switchUser) {
        if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
            setuid(uid) != 0) {
            writeErrno(reportFd, errno);
            _exit(127);
        }
        // The switch must be complete and final: no id left behind and no way back to the service's.
        if (getuid() != uid || geteuid() != uid || getgid() != account.gid || getegid() != account.gid ||
            (uid != 0 && setuid(0) == 0)) {
            writeErrno(reportFd, EPERM);
            _exit(127);
        }
    }

    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        writeErrno(reportFd, errno);
        _exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != devNull && dup2(devNull, fd) < 0) {
            writeErrno(reportFd, errno);
            _exit(127);
        }
    }
    // Everything from 3 on goes, the report pipe aside (it closes itself at the exec).
    if (reportFd > 3) close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
    close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);

    execve(argv[0], argv, envp);
    writeErrno(reportFd, errno);
    _exit(127);
}

} // namespace

int launchDetached(const std::string& path, uid_t uid, const std::string& display) {
    Account account;
    if (const int rc = lookUp(uid, account); rc != 0) return rc;
    const bool switchUser = uid != geteuid();

    std::vector<std::string> environment = {
        "HOME=" + account.home,
        "USER=" + account.name,
        "LOGNAME=" + account.name,
        "SHELL=" + account.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid),
    };
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;

    const pid_t intermediate = fork();
    if (intermediate < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (intermediate == 0) {
        close(report[0]);
        // A session of its own, with no controlling terminal: the installer outlives the service's
        // process group and its terminal.
        setsid();
        const pid_t installer = fork();
        if (installer < 0) {
            writeErrno(report[1], errno);
            _exit(127);
        }
        if (installer == 0) runChild(report[1], switchUser, uid, account, argv, envp.data());
        _exit(0);
    }
    close(report[1]);
    // The intermediate child exits at once; reaping it now leaves no zombie, and the installer, orphaned,
    // is adopted by init (or the nearest subreaper).
    while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

} // namespace vantorel::platform
