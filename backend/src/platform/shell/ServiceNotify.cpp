#include "platform/shell/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace vantorel::platform {

namespace {

// One line: a status with a line break would end the notification's field early.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

void notify(const std::string& message) noexcept {
    try {
        // 0: NOTIFY_SOCKET stays set, so that a new run in place of this one (same process) can tell too.
        (void)::sd_notify(0, message.c_str());
    } catch (...) {
    }
}

} // namespace

void notifyServiceManagerReady(const std::string& status) noexcept {
    try {
        notify("READY=1\nSTATUS=" + oneLine(status));
    } catch (...) {
    }
}

void notifyServiceManagerStatus(const std::string& status) noexcept {
    try {
        notify("STATUS=" + oneLine(status));
    } catch (...) {
    }
}

void notifyServiceManagerStopping() noexcept { notify("STOPPING=1"); }

} // namespace vantorel::platform
