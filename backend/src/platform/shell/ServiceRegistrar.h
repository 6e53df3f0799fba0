#pragma once

#include <string>

namespace vantorel::platform {

// What registering the program as a system service needs to know.
struct ServiceRegistration {
    std::string name;           // service name, also the unit name
    std::string displayName;
    std::string description;
    std::string executablePath; // started without arguments
    bool automaticStart = true; // started at boot ("automatic") or only on request ("manual")
};

// Registers the program with the system's service manager and removes it again. Failures throw.
class ServiceRegistrar {
public:
    virtual ~ServiceRegistrar() = default;
    virtual void registerService(const ServiceRegistration& registration) = 0;
    virtual void unregisterService(const std::string& name) = 0;
};

} // namespace vantorel::platform
