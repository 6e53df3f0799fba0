#include "VantorelService.h"

#include "LoggingSetup.h"
#include "ServicePaths.h"
#include "Version.h"

#include "platform/Console.h"
#include "platform/ExecutablePath.h"
#include "platform/ProcessSystemctlRunner.h"
#include "platform/SystemdServiceRegistrar.h"
#include "platform/TerminationSignals.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

namespace vantorel {

namespace {

constexpr const char* kServiceName = "quillbrook-vantorel";
constexpr const char* kDisplayName = "Quillbrook Vantorel";
constexpr const char* kDescription = "Quillbrook Vantorel -- broadcast audio processor";

} // namespace

VantorelService::VantorelService(std::unique_ptr<platform::ServiceRegistrar> registrar,
                                 std::function<std::string()> executablePath)
    : registrar_(std::move(registrar)), executablePath_(std::move(executablePath)) {
    if (!executablePath_) executablePath_ = platform::executablePath;
}

VantorelService::~VantorelService() {
    // A second run releases whatever the first one (or an exception that left main) left in place.
    try {
        _shutdown();
    } catch (...) {
    }
    // Whatever component _shutdown left held is released here, in the order server, engine, registry,
    // settings, audit store, key-value store; the paths and serviceConfig go after them with the
    // members, and the framework base last.
}

int VantorelService::run(int argc, char** argv) {
    int code = 0;
    try {
        code = Poco::Util::ServerApplication::run(argc, argv);
    } catch (...) {
        // Only a failing framework initialisation before main is a configuration failure; any other
        // exception escaping the framework is the program entry's to report.
        if (initialisationFailed_) return EXIT_CONFIG;
        throw;
    }
    // Poco on Linux answers an exception in option processing with EXIT_CONFIG, where the program's
    // contract is EXIT_SOFTWARE: 78 stays reserved for the framework's initialisation.
    if (code == EXIT_CONFIG && !initialisationFailed_) return EXIT_SOFTWARE;
    return code;
}

const char* VantorelService::name() const { return kServiceName; }

void VantorelService::defineOptions(Poco::Util::OptionSet& options) {
    Poco::Util::ServerApplication::defineOptions(options);
    using Poco::Util::Option;
    options.addOption(Option("registerService", "", "register the program as a systemd service")
                          .required(false)
                          .repeatable(false));
    options.addOption(Option("unregisterService", "", "remove the program's systemd service")
                          .required(false)
                          .repeatable(false));
    options.addOption(Option("displayName", "", "display name of the service (with --registerService)")
                          .required(false)
                          .repeatable(false)
                          .argument("name"));
    options.addOption(Option("description", "", "description of the service (with --registerService)")
                          .required(false)
                          .repeatable(false)
                          .argument("text"));
    options.addOption(Option("startup", "", "start the service at boot or on request (with --registerService)")
                          .required(false)
                          .repeatable(false)
                          .argument("automatic|manual"));
}

void VantorelService::handleOption(const std::string& name, const std::string& value) {
    // The service name is fixed whatever the executable file is called; registering also resets the
    // display name and description, so that only those given after "registerService" win.
    if (name == "registerService") {
        config().setString("application.baseName", kServiceName);
        handleServiceOption("displayName", kDisplayName);
        handleServiceOption("description", kDescription);
    } else if (name == "unregisterService") {
        config().setString("application.baseName", kServiceName);
    }
    handleServiceOption(name, value);
}

void VantorelService::handleServiceOption(const std::string& name, const std::string& value) {
    if (name == "registerService") {
        serviceAction_ = ServiceAction::Register;
    } else if (name == "unregisterService") {
        serviceAction_ = ServiceAction::Unregister;
    } else if (name == "displayName") {
        serviceDisplayName_ = value;
    } else if (name == "description") {
        serviceDescription_ = value;
    } else if (name == "startup") {
        serviceStartup_ = value;
    } else {
        Poco::Util::ServerApplication::handleOption(name, value);
    }
}

void VantorelService::initialize(Poco::Util::Application& self) {
    try {
        Poco::Util::ServerApplication::initialize(self);
    } catch (...) {
        initialisationFailed_ = true;
        throw;
    }
}

int VantorelService::runServiceAction() {
    if (!registrar_) {
        registrar_ = std::make_unique<platform::SystemdServiceRegistrar>(
            std::make_unique<platform::ProcessSystemctlRunner>());
    }
    const std::string name = config().getString("application.baseName");
    if (serviceAction_ == ServiceAction::Unregister) {
        registrar_->unregisterService(name);
        poco_information(logger(), "The service has been successfully unregistered");
        return EXIT_OK;
    }
    platform::ServiceRegistration registration;
    registration.name = name;
    registration.displayName = serviceDisplayName_;
    registration.description = serviceDescription_;
    registration.executablePath = executablePath_();
    if (serviceStartup_.empty() || serviceStartup_ == "automatic") {
        registration.automaticStart = true;
    } else if (serviceStartup_ == "manual") {
        registration.automaticStart = false;
    } else {
        throw Poco::InvalidArgumentException("startup must be 'automatic' or 'manual'", serviceStartup_);
    }
    registrar_->registerService(registration);
    poco_information(logger(), "The application has been successfully registered as a service");
    return EXIT_OK;
}

int VantorelService::main(const std::vector<std::string>&) {
    // Registering or removing the service ends the process here, before any folder or component exists.
    if (serviceAction_ != ServiceAction::None) return runServiceAction();

    platform::installTerminationSignals();
    platform::useUtf8Console();
    Poco::Logger& log = Poco::Logger::get("vantorel.app");

    if (!_resolvePaths()) return EXIT_OSFILE;
    _setupLogging();

    if (log.information()) {
        poco_information(log, Poco::format("Quillbrook Vantorel %s starting (exe=%s, root=%s)",
                                           std::string(kVersion), exeDir, rootDir));
        poco_information(log, "logging to '" + logFile + "' (level " + serviceConfig.loggingLevel + ")");
    }

    const int startupCode = _startup();
    if (startupCode != 0) {
        _shutdown();
        return startupCode;
    }

    platform::waitForTermination();

    _shutdown();
    poco_information(log, "Quillbrook Vantorel stopped cleanly");
    return EXIT_OK;
}

int VantorelService::_startup() {
    // The components (data folder, database, settings, engine, HTTP server) join here in their order.
    return 0;
}

void VantorelService::_shutdown() noexcept {
    // The components built by _startup are stopped and released here, each step guarded on its own.
}

bool VantorelService::_resolvePaths() {
    ServicePaths paths;
    const bool resolved = resolveServicePaths(executablePath_, Poco::Environment::get("PROGRAMDATA", ""), paths);
    exeDir = paths.exeDir;
    rootDir = paths.rootDir;
    configDir = paths.configDir;
    cfgPath = paths.cfgPath;
    dataDir = paths.dataDir;
    serviceConfig = paths.serviceConfig;
    return resolved;
}

void VantorelService::_setupLogging() { logFile = setupLogging(serviceConfig, rootDir); }

} // namespace vantorel
