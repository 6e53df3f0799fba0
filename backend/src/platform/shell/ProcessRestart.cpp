#include "platform/shell/ProcessRestart.h"

#include "platform/shell/TerminationSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vantorel::platform {

void closeDescriptorsOnExec() noexcept {
    // One call on kernels that have it (5.11 and later); the descriptor table otherwise.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        // No /proc: every number up to the limit.
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        return;
    }
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

std::vector<std::string> environmentWith(const char* const* environment,
                                         const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> result;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::size_t nameLength =
            equals != nullptr ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
        bool given = false;
        for (const auto& [name, value] : variables) {
            if (name.size() == nameLength && std::strncmp(*entry, name.c_str(), nameLength) == 0) given = true;
        }
        if (!given) result.emplace_back(*entry);
    }
    for (const auto& [name, value] : variables) {
        if (!value.empty()) result.push_back(name + "=" + value);
    }
    return result;
}

std::string reexecuteSelf(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& variables) {
    if (arguments.empty()) return "no program name to start with";
    for (const auto& [name, value] : variables) {
        if (name.empty() || name.find('=') != std::string::npos) {
            return "no environment variable is called '" + name + "'";
        }
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = environmentWith(environ, variables);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    closeDescriptorsOnExec();
    // A new run starts with no signal blocked, as one started from a shell does, but for the termination
    // signals: blocked, they wait for the new run's handlers (installTerminationSignals), where the default
    // action would end the new run before it could stop cleanly.
    const sigset_t termination = terminationSignalSet();
    ::pthread_sigmask(SIG_SETMASK, &termination, nullptr);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    return std::strerror(errno);
}

void nameAfterProgram(const std::string& program) noexcept {
    // The kernel's limit, the terminating zero included.
    char current[16] = {};
    if (::prctl(PR_GET_NAME, current) != 0 || std::strcmp(current, "exe") != 0) return;
    const char* name = std::strrchr(program.c_str(), '/');
    name = name != nullptr ? name + 1 : program.c_str();
    if (*name == '\0' || std::strcmp(name, "exe") == 0) return;
    // Cut to the limit here: no allocation, nothing to throw.
    char wanted[sizeof current] = {};
    std::strncpy(wanted, name, sizeof wanted - 1);
    ::prctl(PR_SET_NAME, wanted);
}

} // namespace vantorel::platform
