#include "support/JackDummyServer.h"

#include <jack/jack.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantorel::test {

namespace {

std::atomic<int> serverCount{0};

bool serverAnswers(const std::string& name) {
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open("vantorel-wait", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         name.c_str());
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

void silent(const char*) {}

} // namespace

JackDummyServer::JackDummyServer(unsigned int sampleRate, unsigned int periodFrames)
    : name_("vantorel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serverCount++)) {
    // Polling a server that is not up yet makes the JACK library complain on standard error.
    jack_set_error_function(silent);
    std::vector<std::string> args{"jackd",  "--no-realtime", "-n", name_, "-d", "dummy",
                                  "-r",     std::to_string(sampleRate), "-p", std::to_string(periodFrames)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "jackd", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start jackd");
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!serverAnswers(name_)) {
        if (!running() || std::chrono::steady_clock::now() > until) {
            kill();
            throw std::runtime_error("jackd " + name_ + " did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
}

JackDummyServer::~JackDummyServer() { kill(); }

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
    if (!exited()) ::kill(pid_, SIGTERM);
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

} // namespace vantorel::test
