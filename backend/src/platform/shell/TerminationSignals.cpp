#include "platform/shell/TerminationSignals.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <semaphore.h>

namespace vantorel::platform {

namespace {

// A POSIX semaphore is the event: sem_post is one of the few calls a signal handler may make.
sem_t& terminationSemaphore() {
    static sem_t semaphore;
    static const bool initialised = [] {
        if (::sem_init(&semaphore, 0, 0) != 0) {
            throw Poco::SystemException("cannot create the termination event", std::strerror(errno));
        }
        return true;
    }();
    (void)initialised;
    return semaphore;
}

sem_t* gSemaphore = nullptr;

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    if (gSemaphore != nullptr) ::sem_post(gSemaphore);
    errno = savedErrno;
}

void setHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw Poco::SystemException("cannot install a signal handler", std::strerror(errno));
    }
}

} // namespace

void installTerminationSignals() {
    gSemaphore = &terminationSemaphore();
    while (::sem_trywait(gSemaphore) == 0) {
    }
    setHandler(SIGPIPE, SIG_IGN);
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) setHandler(signalNumber, onTerminationSignal);
}

void waitForTermination() {
    sem_t& semaphore = terminationSemaphore();
    while (::sem_wait(&semaphore) != 0) {
        if (errno != EINTR) throw Poco::SystemException("waiting for termination failed", std::strerror(errno));
    }
}

void requestTermination() noexcept {
    try {
        ::sem_post(&terminationSemaphore());
    } catch (...) {
        // Without an event nobody can be waiting for it.
    }
}

} // namespace vantorel::platform
