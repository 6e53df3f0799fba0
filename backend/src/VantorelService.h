#pragma once

#include "ServiceConfig.h"

#include "platform/ServiceRegistrar.h"

#include <Poco/Util/ServerApplication.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

// The service shell: the one object the program entry builds. The application framework processes the
// command line and calls `main`, which resolves the folders, sets up logging, starts the components,
// waits for the termination event and stops them again. It also handles the service options
// ("registerService", "unregisterService", "displayName", "description", "startup") in place of the
// framework, which has none of them on Linux.
class VantorelService : public Poco::Util::ServerApplication {
public:
    // The registrar and the executable path are the program's links to the system; tests replace them.
    // Without a registrar the systemd registrar is used.
    explicit VantorelService(std::unique_ptr<platform::ServiceRegistrar> registrar = nullptr,
                             std::function<std::string()> executablePath = nullptr);
    ~VantorelService() override;

    // Runs the framework with the command line and returns the process exit code (see the .cpp for the
    // mapping of the framework's own codes).
    using Poco::Util::ServerApplication::run;
    int run(int argc, char** argv);

    const char* name() const override;

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    void initialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;

    // Builds the long-lived components; 0, or the exit code that ends the process.
    virtual int _startup();
    // Stops and releases whatever exists, in order; runs again from the destructor. Never throws.
    virtual void _shutdown() noexcept;

    bool _resolvePaths();
    void _setupLogging();

    std::string exeDir;
    std::string rootDir;
    std::string configDir;
    std::string dataDir;
    std::string logFile;
    std::string cfgPath;
    ServiceConfig serviceConfig;

private:
    enum class ServiceAction { None, Register, Unregister };

    // The Linux stand-in for the framework's own handling of the service options.
    void handleServiceOption(const std::string& name, const std::string& value);
    int runServiceAction();

    std::unique_ptr<platform::ServiceRegistrar> registrar_;
    std::function<std::string()> executablePath_;
    ServiceAction serviceAction_ = ServiceAction::None;
    std::string serviceDisplayName_;
    std::string serviceDescription_;
    std::string serviceStartup_;
    bool initialisationFailed_ = false;
};

} // namespace vantorel
