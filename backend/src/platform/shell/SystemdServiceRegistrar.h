#pragma once

#include "platform/shell/ServiceRegistrar.h"
#include "platform/shell/SystemctlRunner.h"

#include <memory>
#include <string>

namespace vantorel::platform {

// Registers the program as a systemd service: writes "<name>.service" into the unit folder, reloads
// systemd and, for automatic start, enables the unit. Removing disables the unit, deletes the file and
// reloads. Every failure throws a Poco exception whose text says which step failed.
class SystemdServiceRegistrar : public ServiceRegistrar {
public:
    explicit SystemdServiceRegistrar(std::unique_ptr<SystemctlRunner> systemctl,
                                     std::string unitFolder = "/etc/systemd/system");

    void registerService(const ServiceRegistration& registration) override;
    void unregisterService(const std::string& name) override;

    // The unit file's content, for the given registration.
    static std::string unitText(const ServiceRegistration& registration);

private:
    std::string unitPath(const std::string& name) const;
    void systemctl(const std::vector<std::string>& arguments);

    std::unique_ptr<SystemctlRunner> systemctl_;
    std::string unitFolder_;
};

} // namespace vantorel::platform
