#include "support/JackDummyServer.h"

#include <filesystem>
#include <chrono>
#include <fstream>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel::test {

namespace {

// Asked through a JACK client of another process, so that the fixture never enters the JACK library of
// the process under test: a client opened there beside the audio library's own close of a lost stream can
// crash or deadlock the JACK library, which is a fault of the test set-up, not of the engine.
bool serverAnswers(const std::string& name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"jack_lsp", "-s", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "jack_lsp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of the slots' lock files. JACK keeps its registry of server names and every server's files in
// /dev/shm: where the test runs with a /dev/shm of its own (support/own-dev-shm.sh), a name is taken only
// inside it, so its locks live there too. Kept in /tmp, they were shared with every other checkout's tests
// on the machine, and a test that starts a new server before it lets the old one go holds two slots: with
// a few checkouts testing at once every slot was taken and suites stood waiting for minutes. Elsewhere the
// names are the machine's, and so are the locks.
std::string slotLockFolder() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (device == "vantorel-test-shm" && point == "/dev/shm") return "/dev/shm";
    }
    return "/tmp";
}

} // namespace

JackDummyServer::JackDummyServer(unsigned int sampleRate, unsigned int periodFrames) {
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK keeps a registry of a few server names in /dev/shm, and a server that dies without cleaning up
    // leaves its entry behind until a server of the same name starts again. Names therefore come from a
    // small pool of slots, each held through a lock file while its server runs, so parallel tests never
    // share a server and a stale entry is always reclaimed by the next user of its slot. Suites run side by
    // side may take every slot for minutes: a slot is waited for as long as such a suite takes at most.
    const std::string lockFolder = slotLockFolder();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const std::string lockPath = lockFolder + "/vantorel-jackd-slot-" + std::to_string(slot) + ".lock";
            const int fd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            name_ = "vantorel-test-slot" + std::to_string(slot);
            if (!serverAnswers(name_) && launch(sampleRate, periodFrames)) {
                lockFd_ = fd;
                ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
                return;
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no JACK dummy server could be started within 300 s (every slot taken, or jackd failed)");
}

bool JackDummyServer::launch(unsigned int sampleRate, unsigned int periodFrames) {
    // Real-time scheduling, as JACK is run for audio: its period thread and the clients' process threads
    // then keep their deadlines while other work keeps the machine's cores busy, instead of missing
    // periods until the service's watchdog takes the stream for stalled. Without the right to it, jackd
    // says so and runs on in normal scheduling. The clients' answers to the server (a client opening, a
    // port connecting) come from their threads of normal priority: on busy cores they may take longer than
    // the default half second, after which the server refuses the client.
    std::vector<std::string> args{"jackd", "--realtime", "--timeout", "4000", "-n", name_, "-d", "dummy",
                                  "-r", std::to_string(sampleRate), "-p", std::to_string(periodFrames)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The server ends with the test process, also when that process crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::execvp("jackd", argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    exited_ = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (exited()) {
            pid_ = -1;
            return false;
        }
        if (serverAnswers(name_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
}

JackDummyServer::~JackDummyServer() {
    kill();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool JackDummyServer::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }

bool JackDummyServer::exited() const {
    int status = 0;
    // Reaps the server if it has ended; the pid stays ours until kill() clears it.
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return exited_;
}

void JackDummyServer::kill() {
    if (pid_ <= 0) return;
    // SIGTERM, not SIGKILL: a server killed outright leaves its entry in JACK's shared server registry,
    // which holds only a few entries, and later servers then fail to start. Its clients see the same
    // shutdown either way. A server that does not stop within 5 s is killed.
    if (!exited()) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);   // a frozen server takes the signal only once it runs
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exited() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!exited()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // Semaphores of clients that never got to close are left behind under the server's name.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string file = entry.path().filename().string();
        if (file.find("_" + name_ + "_") != std::string::npos) std::filesystem::remove(entry.path(), error);
    }
}

void JackDummyServer::freeze() {
    if (pid_ > 0 && !exited()) ::kill(pid_, SIGSTOP);
}

void JackDummyServer::thaw() {
    if (pid_ > 0 && !exited()) ::kill(pid_, SIGCONT);
}

} // namespace vantorel::test
