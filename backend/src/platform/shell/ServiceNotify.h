#pragma once

#include <string>

namespace vantorel::platform {

// Tells the service manager that started the process (systemd, through NOTIFY_SOCKET) how the service is:
// "READY=1" once it serves, a "STATUS=" line while it waits for something it cannot do without, "STOPPING=1"
// when it stops. Nothing when no service manager listens (a console run). Never throws.
void notifyServiceManagerReady(const std::string& status) noexcept;
void notifyServiceManagerStatus(const std::string& status) noexcept;
void notifyServiceManagerStopping() noexcept;

} // namespace vantorel::platform
