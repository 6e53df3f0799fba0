#include "service/VantorelService.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "persistence/CfgWriter.h"
#include "persistence/Config.h"
#include "service/LoggingSetup.h"
#include "web/messages/MessageReaders.h"
#include "web/http/Server.h"
#include "service/ServicePaths.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/UiAuth.h"
#include "core/Version.h"
#include "web/WsClientRegistry.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/control/ChainOrder.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"
#include "platform/shell/Console.h"
#include "platform/files/ExecutablePath.h"
#include "platform/shell/ProcessRestart.h"
#include "platform/shell/ProcessSystemctlRunner.h"
#include "platform/shell/ServiceNotify.h"
#include "platform/threads/RealtimeThread.h"
#include "platform/shell/SystemdServiceRegistrar.h"
#include "platform/shell/TerminationSignals.h"
#include "platform/files/DurableFile.h"
#include "platform/threads/BoundedRun.h"
#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"
#include "streaming/recorder/FileWriter.h"
#include "vst/VstHeldBackSlots.h"
#include "vst/VstManager.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace vantorel {

namespace {

constexpr const char* kServiceName = "quillbrook-vantorel";
constexpr const char* kDisplayName = "Quillbrook Vantorel";
constexpr const char* kDescription = "Quillbrook Vantorel -- broadcast audio processor";
// What the last writes of a run name what they could not write as lost at.
constexpr const char* kStopOccasion = "the stop";
constexpr const char* kRestartOccasion = "the restart in place";
// How long running request handlers get to return at shutdown before their objects are abandoned.
constexpr int kHandlerBudgetMs = 5000;
// How long the saves before a new run in place of this one may take together. Long enough for a settings
// file and its bank snapshot on a busy disk; short enough that the programme is back within seconds when
// a save waits on a lock that a stuck thread holds.
constexpr std::chrono::milliseconds kRestartSaveBound{3000};
// How long a stop asked while the stored plug-in slots are restored waits for the load under way to return
// before the service ends without it: with the saves' bound, well within the ten seconds a service manager
// gives a stop, and long enough for a plug-in that merely opens slowly.
constexpr std::chrono::milliseconds kRestoreStopGrace{2000};

Poco::Logger& appLogger() { return Poco::Logger::get("vantorel.app"); }

// A preset's name is an operator's free text; in a log line it is cut as the settings cut it.
constexpr std::size_t kLoggedNameBytes = 64;

// Paths come from the command line, the environment and vantorel.cfg, names from settings.json, and
// failure texts may quote either: whatever they hold, each stays on its one log line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }
std::string shownName(const std::string& name) { return sanitizeForLog(name, kLoggedNameBytes); }

// A Poco exception's what() is only its class name; its display text says what went wrong.
std::string describe(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        if (!text.empty()) text += ' ';
        text += id;
    }
    return text;
}

bool isFactoryPresetName(const std::string& name) { return findFactoryPreset(name) != nullptr; }

// Listens where the server will, the way it will, and lets go at once: empty when it can, else the cause
// (an address taken by a socket that does not answer, one that is not on this machine, a port below 1024
// for an unprivileged user, a name that does not resolve). Every interface is tried dual-stack on "::"
// first and on IPv4 alone after it, as the server does.
std::string cannotListen(const std::string& bindAddress, std::uint16_t port) {
    const bool everyInterface = bindAddress.empty() || bindAddress == "0.0.0.0";
    if (everyInterface) {
        try {
            Poco::Net::ServerSocket dual;
            dual.bind6(Poco::Net::SocketAddress("::", port), true, false, false);
            dual.listen(1);
            return {};
        } catch (const Poco::Exception&) {
            // No IPv6 here, or the port taken on it: the server then listens on IPv4 alone.
        }
    }
    try {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress(everyInterface ? "0.0.0.0" : bindAddress, port), true, false);
        socket.listen(1);
        return {};
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

std::unique_ptr<Server> makeServer(const std::string& bindAddress, std::uint16_t port, int threads, int maxQueued,
                                   std::shared_ptr<Config> config, WsClientRegistry* registry,
                                   VantorelEngine* engine, Storage* storage, Settings* settings,
                                   const std::string& cfgPath, int maxConnections, int connectionsPerAddress) {
    ConnectionLimits::Bounds bounds;
    if (maxConnections > 0) bounds.connections = maxConnections;
    if (connectionsPerAddress > 0) bounds.perAddress = connectionsPerAddress;
    return std::make_unique<Server>(bindAddress, port, threads, maxQueued, std::move(config), registry, engine,
                                    storage, settings, cfgPath, bounds);
}

void broadcastVstSlotUpdate(WsClientRegistry* registry, const VstSlotConfig& slot) {
    if (registry == nullptr) return;
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
    message->set("slot", slotConfigToJson(slot));
    message->set("type", "vantorel.vst.slot.update");
    registry->broadcast(nullptr, compact(message));
}

void broadcastVstList(WsClientRegistry* registry, VantorelEngine* engine) {
    if (registry == nullptr || engine == nullptr || engine->vstManager() == nullptr) return;
    engine->vstManager()->sendVstList([registry](const std::string& text) { registry->broadcast(nullptr, text); });
}

VantorelService::VantorelService(std::unique_ptr<platform::ServiceRegistrar> registrar,
                                 std::function<std::string()> executablePath)
    : scheduler(&platform::systemScheduler()), registrar_(std::move(registrar)),
      executablePath_(std::move(executablePath)) {
    if (!executablePath_) executablePath_ = platform::executablePath;
}

VantorelService::~VantorelService() {
    // A second run releases whatever the first one (or an exception that left main) left in place.
    try {
        _shutdown();
    } catch (...) {
    }
    // Whatever _shutdown left held goes in this order: the server first, so that no handler outlives
    // what it uses.
    server.reset();
    engine.reset();
    registry.reset();
    settings.reset();
    storage.reset();
    kvConfig.reset();
}

bool isPathOption(const std::string& name) { return name == "pidfile"; }

std::string pathFromFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || path.front() == '/' || folder.empty()) return path;
    // Joined, not normalised: ".." then means what it meant there, links included.
    return folder.back() == '/' ? folder + path : folder + "/" + path;
}

std::vector<std::string> restartCommandLine(const std::string& program, const std::vector<GivenOption>& options,
                                            const std::vector<std::string>& arguments,
                                            const std::string& startFolder) {
    std::vector<std::string> line{program};
    for (const GivenOption& option : options) {
        if (option.name == "daemon") continue;
        if (!option.takesArgument) {
            line.push_back("--" + option.name);
            continue;
        }
        const std::string value = isPathOption(option.name) ? pathFromFolder(option.value, startFolder) : option.value;
        line.push_back("--" + option.name + "=" + value);
    }
    if (!arguments.empty()) {
        // Whatever they look like, they stay arguments.
        line.emplace_back("--");
        line.insert(line.end(), arguments.begin(), arguments.end());
    }
    return line;
}

void removePidFile(const std::string& path) noexcept {
    if (path.empty()) return;
    try {
        platform::removeFileSynced(path);
    } catch (const Poco::Exception& e) {
        poco_warning(appLogger(), "cannot remove the pid file: " + shown(e.displayText()));
    } catch (...) {
        poco_warning(appLogger(), "cannot remove the pid file");
    }
}

int VantorelService::run(int argc, char** argv) {
    program_ = argc > 0 && argv[0] != nullptr ? argv[0] : kServiceName;
    // A run in place of an earlier one is known by the same name, before any thread takes this one's.
    platform::nameAfterProgram(program_);
    // A daemon works in "/" once the framework has detached it: a relative path means what it meant in the
    // folder it was started in, read here before that. A console run keeps its working folder, also across a
    // new run in place of itself (which keeps the folder, not its name), so its relative paths stay relative:
    // made absolute, they would name the folder by a name it may no longer have.
    // The framework's own test: the exact word "--daemon" anywhere on the command line.
    bool daemon = false;
    for (int i = 1; i < argc; ++i) daemon = daemon || (argv[i] != nullptr && std::string(argv[i]) == "--daemon");
    try {
        if (daemon) startFolder_ = Poco::Path::current();
    } catch (const Poco::Exception&) {
        startFolder_.clear(); // a folder removed under the shell: relative paths stay as they are
    }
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
    // contract is EXIT_SOFTWARE: 78 stays reserved for the framework's initialisation. The framework has
    // already said what was wrong with the command line; the way to the right one follows it.
    if (code == EXIT_CONFIG && !initialisationFailed_) {
        const std::string command = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : kServiceName;
        std::cerr << "Try '" << command << " --help' for the options." << std::endl;
        return EXIT_SOFTWARE;
    }
    return code;
}

const char* VantorelService::name() const { return kServiceName; }

void VantorelService::defineOptions(Poco::Util::OptionSet& options) {
    Poco::Util::ServerApplication::defineOptions(options);
    using Poco::Util::Option;
    options.addOption(Option("help", "h", "print these options with their descriptions and exit")
                          .required(false)
                          .repeatable(false));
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
    // Asking for help is a request to learn the options, not to act on them: nothing after it is
    // processed, and main prints the list instead of starting or registering anything.
    if (name == "help") {
        helpRequested_ = true;
        stopOptionsProcessing();
        return;
    }
    // A daemon's path means what it meant in the folder the service was started in, also to a new run in
    // place of this one (a daemon works in "/" by then): it is made absolute before anything uses it. A
    // console run's stays as given (run).
    const std::string given = isPathOption(name) ? pathFromFolder(value, startFolder_) : value;
    givenOptions_.push_back({name, given, options().getOption(name).takesArgument()});
    // The service name is fixed whatever the executable file is called; registering also resets the
    // display name and description, so that only those given after "registerService" win.
    if (name == "registerService") {
        config().setString("application.baseName", kServiceName);
        handleServiceOption("displayName", kDisplayName);
        handleServiceOption("description", kDescription);
    } else if (name == "unregisterService") {
        config().setString("application.baseName", kServiceName);
    }
    handleServiceOption(name, given);
    // Written by now (a failure has thrown): this run owns the file.
    if (name == "pidfile") pidFile_ = given;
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

void VantorelService::printHelp(std::ostream& out) {
    Poco::Util::HelpFormatter help(options());
    help.setCommand(commandName());
    help.setUsage("[options]");
    help.setHeader(kDescription);
    help.format(out);
}

int VantorelService::main(const std::vector<std::string>& args) {
    unprocessedArguments_ = args;
    if (helpRequested_) {
        printHelp(std::cout);
        return EXIT_OK;
    }
    // Registering or removing the service ends the process here, before any folder or component exists.
    if (serviceAction_ != ServiceAction::None) return runServiceAction();

    platform::installTerminationSignals();
    platform::useUtf8Console();
    Poco::Logger& log = Poco::Logger::get("vantorel.app");

    if (!_resolvePaths()) {
        // A stop while the configuration or the data root was waited for ends the run at once: nothing else
        // was started.
        if (stoppedBeforeStart_) {
            poco_information(log, "Quillbrook Vantorel stopped cleanly (before it started: vantorel.cfg could not "
                                  "be read, or the data root not created, yet)");
            return EXIT_OK;
        }
        return EXIT_OSFILE;
    }
    _setupLogging();

    if (log.information()) {
        poco_information(log, Poco::format("Quillbrook Vantorel %s starting (exe=%s, root=%s)",
                                           std::string(kVersion), shown(exeDir), shown(rootDir)));
        poco_information(log, "logging to '" + shown(logFile) + "' (level " +
                                  shownName(serviceConfig.loggingLevel) + ")");
    }

    const int startupCode = _startup();
    if (startupCode != 0) {
        _shutdown();
        return startupCode;
    }

    platform::waitForTermination();
    if (restartInPlace_.load()) _restartInPlace("a plug-in call on the audio thread does not return");

    _shutdown();
    // The stop's last line is the last one: what the log file could not take is counted before it.
    reportDroppedLogLines();
    poco_information(log, "Quillbrook Vantorel stopped cleanly");
    return EXIT_OK;
}

int VantorelService::_startup() {
    Poco::Logger& log = appLogger();

    // A port another program answers on ends the start before anything is opened or built: such a start is
    // tried again every few seconds for as long as the port stays taken, and each must cost no more than its
    // few lines and never touch the stored state.
    {
        std::string answeredAt;
        const auto probe = makeServer(serviceConfig.bindAddress, serviceConfig.port, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, cfgPath);
        if (serviceConfig.port != 0 && probe->portInUse(serviceConfig.port, answeredAt)) {
            poco_error(Poco::Logger::get("vantorel.http"),
                       Poco::format("port %hu is already in use by another program (it answers on %s) -- this "
                                    "service will not share it. Stop that program, or set a free `port` in "
                                    "vantorel.cfg",
                                    serviceConfig.port, answeredAt));
            return EXIT_UNAVAILABLE;
        }
        // Any other reason the server could not listen ends the start the same way, before anything is
        // opened: it would end it anyway once the engine is built and the database open, with a dozen lines
        // more at every try of the service manager.
        const std::string cause = cannotListen(serviceConfig.bindAddress, serviceConfig.port);
        if (!cause.empty()) {
            poco_error(Poco::Logger::get("vantorel.http"),
                       Poco::format("cannot listen on %s:%hu (%s) -- this start ends here with nothing opened or "
                                    "written. Free that address, or set `bindAddress` and `port` in vantorel.cfg",
                                    shown(serviceConfig.bindAddress), serviceConfig.port, shown(cause)));
            return EXIT_UNAVAILABLE;
        }
    }

    // Audio and the control surface need nothing from the database: a data folder or database that cannot
    // be opened now (a full disk, a read-only folder, a disk not mounted yet) is opened later by the
    // components themselves, which keep meanwhile in memory what they are asked to write.
    try {
        Poco::File(dataDir).createDirectories();
    } catch (const Poco::Exception& e) {
        poco_error(log, "cannot create data dir '" + shown(dataDir) + "': " + shown(e.displayText()) +
                            " -- the database is opened once it can be");
    }

    const std::string dbPath = dataDir + "/vantorel.db";
    kvConfig = std::make_shared<Config>(dbPath);
    storage = std::make_unique<Storage>(dbPath);

    // Without settings the service still processes and serves; it only forgets what operators change.
    try {
        settings = std::make_unique<Settings>(configDir + "/settings.json");
    } catch (const std::exception& e) {
        poco_error(log, "settings load failed (non-fatal): " + shown(describe(e)));
    }

    UiAuth::load(dataDir + "/ui_password.dat");
    if (log.information()) {
        const std::string unreadable = UiAuth::unreadableCause();
        poco_information(log, UiAuth::hasPassword() ? "web UI login is ENABLED (loopback stays exempt)"
                              : unreadable.empty()  ? "web UI login is DISABLED (no password configured)"
                                                    : "web UI login is DISABLED (ui_password.dat cannot be read: " +
                                                         unreadable + ")");
    }

    registry = std::make_unique<WsClientRegistry>();
    // A write that leaves a change unstored (a full disk), and the write that stores it at last, reach every
    // browser as they happen; the writers never wait for the browsers.
    WsClientRegistry* browsers = registry.get();
    UnstoredChanges::instance().setListener(
        [browsers] { browsers->broadcast(nullptr, storageStateJson(UnstoredChanges::instance().state())); });

    _buildEngine();

    try {
        server = makeServer(serviceConfig.bindAddress, serviceConfig.port, serviceConfig.httpThreads,
                            serviceConfig.httpMaxQueued, kvConfig, registry.get(), engine.get(), storage.get(),
                            settings.get(), cfgPath, serviceConfig.httpMaxConnections,
                            serviceConfig.httpConnectionsPerAddress);
        server->start();
    } catch (const Poco::Exception& e) {
        poco_error(log, "server start failed: " + shown(e.displayText()));
        return EXIT_UNAVAILABLE;
    } catch (const std::exception& e) {
        poco_error(log, std::string("server start failed: ") + shown(e.what()));
        return EXIT_UNAVAILABLE;
    }

    if (engine) {
        _restoreEngineState();
        _startAudio();
    }

    const std::string readyLine = Poco::format("ready: http://%s:%hu/  (db=%s)", shown(serviceConfig.bindAddress),
                                               serviceConfig.port, shown(dbPath));
    poco_information(log, readyLine);
    platform::notifyServiceManagerReady(readyLine);
    return EXIT_OK;
}

void VantorelService::_raiseProcessPriority() {
    if (!serviceConfig.realtime) return;
    const bool realtimeAsked = platform::wantsRealtimeClass(serviceConfig.processPriority);
    bool realtimeSet = false;
    if (realtimeAsked) realtimeSet = platform::setProcessClass(platform::ProcessPriorityClass::Realtime, *scheduler);
    // A refused HIGH leaves the class as it was; the line still names the class that was asked last.
    if (!realtimeSet) platform::setProcessClass(platform::ProcessPriorityClass::High, *scheduler);
    poco_information(appLogger(), std::string("VantorelService: process priority class set to ") +
                                      (realtimeSet ? "REALTIME" : "HIGH"));
}

void VantorelService::_buildEngine() {
    Poco::Logger& log = appLogger();
    try {
        _raiseProcessPriority();

        EngineConfig config;
        config.enabled = serviceConfig.enabled;
        config.api = serviceConfig.api;
        config.apiIn = serviceConfig.apiIn;
        config.apiOut = serviceConfig.apiOut;
        config.deviceIn = serviceConfig.deviceIn;
        config.deviceOut = serviceConfig.deviceOut;
        config.sampleRate = static_cast<uint32_t>(serviceConfig.sampleRate);
        config.bufferFrames = static_cast<uint32_t>(serviceConfig.bufferFrames);
        config.wasapiBuffers = serviceConfig.wasapiBuffers;
        config.exclusive = serviceConfig.exclusive;
        config.realtime = serviceConfig.realtime;
        config.processPriority = serviceConfig.processPriority;
        config.threadPriority = serviceConfig.threadPriority;
        config.asrc = serviceConfig.asrc;
        config.fileWriter.enabled = serviceConfig.fileWriterEnabled;
        config.fileWriter.path = serviceConfig.fileWriterPath;
        engine = std::make_unique<VantorelEngine>(std::move(config));

        StreamManager* streams = engine->streamManager();
        if (settings && streams != nullptr) {
            try {
                const std::string streamsText = settings->streamsJson();
                if (!streamsText.empty()) streams->restoreFromSettings(streamsText);
                const std::string titleSources = settings->metadataConfigJson();
                if (!titleSources.empty() && streams->metadataManager() != nullptr) {
                    // A port stored beyond 64 bits must not wrap round into a valid one.
                    const Poco::Dynamic::Var root = parseJson(titleSources);
                    const auto stored = root.extract<Poco::JSON::Object::Ptr>();
                    std::vector<std::string> notNumbers;
                    std::vector<std::string> notFlags;
                    const MetadataConfig sources = metadataConfigFromJson(stored, &notNumbers, &notFlags);
                    for (const std::string& key : notNumbers) {
                        poco_warning(log, "title sources: \"" + key + "\" in settings.json is not a number (" +
                                              valueForLog(stored->get(key), 64) + ") -- the default is used");
                    }
                    for (const std::string& key : notFlags) {
                        poco_warning(log, "title sources: \"" + key + "\" in settings.json is not a flag (" +
                                              valueForLog(stored->get(key), 64) + ") -- the default is used");
                    }
                    streams->metadataManager()->setConfig(sources);
                }
            } catch (const Poco::Exception& e) {
                poco_warning(log, "metadata config from settings.json not applied: " + shown(e.displayText()));
            } catch (...) {
                poco_warning(log, "metadata config from settings.json not applied");
            }
        }

        // The callbacks hold plain pointers: the shutdown clears them, or destroys their caller, before
        // what they point at goes.
        WsClientRegistry* clients = registry.get();
        VantorelEngine* processor = engine.get();
        if (VstManager* plugins = engine->vstManager()) {
            if (settings) {
                // A plug-in library that crashes while it is opened ends the process: the markers kept
                // beside the database let the next start leave that slot unloaded instead of dying again.
                plugins->setLoadMarkerFolder(dataDir);
                plugins->setHeldBackByEarlierRun(_heldBackByEarlierRun());
                const std::string vstText = settings->vstJson();
                if (!vstText.empty()) _restoreStoredSlots(*plugins, vstText);
                Settings* store = settings.get();
                plugins->setOnConfigChanged([store](const std::string& text) { store->setVstJson(text); });
            }
            plugins->setOnSlotChanged([clients](const VstSlotConfig& slot) { broadcastVstSlotUpdate(clients, slot); });
            plugins->setOnScanComplete([clients, processor] { broadcastVstList(clients, processor); });
            plugins->startScan();
        }

        engine->setBroadcaster([clients](const std::string& text) {
            if (clients != nullptr) clients->broadcast(nullptr, text);
        });
        engine->setMetersSender([clients](const std::string& text) {
            if (clients != nullptr) clients->sendMeters(text);
        });
        engine->setHasClients([clients] { return clients != nullptr && clients->clientCount() != 0; });
        engine->setProcessRestarter([this] { requestRestartInPlace(); });

        if (settings && settings->getMasterBypass()) engine->setBypass(true);
    } catch (const std::exception& e) {
        poco_error(log, "vantorel engine ctor failed: " + shown(describe(e)));
        engine.reset();
    }
}

void VantorelService::_restoreEngineState() {
    Poco::Logger& log = appLogger();

    if (settings) {
        const std::vector<std::string> saved = settings->chainOrder();
        if (!saved.empty()) {
            const std::vector<std::string> applied = engine->setChainOrder(saved);
            poco_information(log, "chain order from settings.json: " + joined(applied));
            // The saved list named unknown, repeated or missing stages: keep the order that actually runs.
            if (applied != saved) settings->setChainOrder(applied);
        }
    }

    const std::string bankName = settings ? settings->activeBank() : std::string("music");
    const std::string bankText = settings ? settings->bank(bankName) : std::string();
    if (!bankText.empty()) {
        std::vector<std::string> order;
        if (parseChainOrder(bankText, order)) {
            engine->setChainOrder(order);
            settings->setChainOrder(engine->chainOrder());
        }
        engine->applyPreset(bankText);
        const BankMeta meta = settings->bankMeta(bankName);
        if (log.information()) {
            const std::string preset = meta.presetName.empty() ? std::string("no preset") : shownName(meta.presetName);
            poco_information(log, "restored active bank '" + shownName(bankName) + "' from settings.json ('" + preset +
                                      "'" + (meta.modified ? ", modified" : "") + ")");
        }
    } else {
        std::string presetName = settings ? settings->activeBankPreset() : std::string();
        std::string presetText;
        if (!presetName.empty()) {
            if (const FactoryPreset* factory = findFactoryPreset(presetName)) {
                presetText = factory->json;
            } else if (settings) {
                presetText = settings->userPreset(presetName);
            }
            if (presetText.empty()) {
                poco_warning(log, "preset '" + shownName(presetName) + "' from settings.json is unknown -- ignoring");
            }
        }
        if (presetText.empty()) {
            presetName = "signature";
            if (const FactoryPreset* fallback = findFactoryPreset(presetName)) presetText = fallback->json;
        }
        if (!presetText.empty() && engine->applyPresetOverlay(presetText)) {
            std::vector<std::string> order;
            if (!parseChainOrder(presetText, order)) order = defaultChainOrder();
            const std::vector<std::string> applied = engine->setChainOrder(order);
            if (settings) settings->setChainOrder(applied);
            poco_information(log, "preset applied: " + shownName(presetName));
        }
        if (settings) {
            // A fresh installation starts with every bank the operator reaches holding the same settings.
            const std::string snapshot = engine->paramsSnapshotWithChain();
            const BankMeta meta{presetName, false, kVersion};
            for (const char* seeded : {"music", "speech"}) {
                if (!settings->bank(seeded).empty()) continue;
                settings->saveBank(seeded, snapshot, false);
                settings->setBankMeta(seeded, meta);
            }
            settings->saveBank(bankName, snapshot, true);
            settings->setBankMeta(bankName, meta);
        }
    }

    if (settings) {
        const std::size_t marked = settings->markFactoryBanksOfOtherBuilds(isFactoryPresetName, kVersion);
        if (marked > 0 && log.information()) {
            poco_information(log, std::to_string(marked) +
                                      " bank(s) hold a factory preset applied by another version -- shown as "
                                      "modified until it is applied again");
        }
        if (settings->getMasterBypass()) {
            engine->setBypass(true);
            poco_information(log, "global master bypass restored from settings: true");
        }
    }
    // From here on the engine holds the bank: the stop and the snapshots may store its state into it.
    bankRestored_ = true;
    if (settings) {
        settings->setSnapshotProvider([this]() -> std::string {
            return engine ? engine->paramsSnapshotWithChain() : std::string();
        });
    }
}

void VantorelService::_startAudio() {
    Poco::Logger& log = appLogger();
    if (!serviceConfig.enabled) {
        if (log.information()) {
            poco_information(log, "vantorel engine: streaming disabled (vantorel.enabled=false) -- only device "
                                  "enumeration and snapshot/setter dispatch are active");
        }
        return;
    }
    try {
        {
            std::lock_guard<std::mutex> lock(engine->engineMutex);
            relaxedStore(engine->state->wantRunning, true);
            engine->start();
        }
        if (log.information()) {
            poco_information(log, Poco::format("vantorel engine started (sr=%u, exclusive=%s)",
                                               static_cast<unsigned>(serviceConfig.sampleRate),
                                               std::string(serviceConfig.exclusive ? "yes" : "no")));
        }
    } catch (const std::exception& e) {
        // wantRunning stays set: the analyser thread keeps retrying the start.
        poco_error(log, "engine start failed (non-fatal): " + shown(describe(e)));
    }
}

void VantorelService::_shutdown() noexcept {
    Poco::Logger& log = appLogger();
    platform::notifyServiceManagerStopping();

    if (registry) registry->setStopping();
    // Waits for a report under way: the registry may go below.
    UnstoredChanges::instance().setListener(nullptr);

    if (server) {
        try {
            server->stopAccepting();
        } catch (const Poco::Exception& e) {
            poco_warning(log, "shutdown: server stop: " + e.displayText());
        } catch (...) {
            poco_warning(log, "shutdown: server stop failed");
        }
    }

    if (registry) {
        try {
            registry->closeAll();
        } catch (const Poco::Exception& e) {
            poco_warning(log, "shutdown: closing WebSockets: " + e.displayText());
        } catch (...) {
            poco_warning(log, "shutdown: closing WebSockets failed");
        }
    }

    bool handlersReturned = true;
    if (server) {
        try {
            handlersReturned = server->waitForHandlers(kHandlerBudgetMs);
        } catch (const Poco::Exception& e) {
            handlersReturned = false;
            poco_warning(log, "shutdown: joining request handlers: " + e.displayText());
        } catch (...) {
            handlersReturned = false;
            poco_warning(log, "shutdown: joining request handlers failed");
        }
    }

    // The engine holds the operator's bank only once this run restored it; before that (a start that failed
    // at the port, say) its state is the built-in one and must never be written over the stored bank.
    if (engine && settings && bankRestored_) {
        try {
            const std::string snapshot = engine->paramsSnapshotWithChain();
            if (!snapshot.empty()) {
                std::string bankName = settings->activeBank();
                if (bankName.empty()) bankName = "music";
                settings->saveBank(bankName, snapshot, false);
            }
        } catch (const std::exception& e) {
            poco_warning(log, std::string("shutdown: saving the active bank: ") + shown(describe(e)));
        } catch (...) {
            poco_warning(log, "shutdown: saving the active bank failed");
        }
    }

    // The last writes of the run: what the disk still refuses is named once as lost, here, before the stop's
    // last line, and never again afterwards.
    if (settings) {
        try {
            settings->finish(kStopOccasion);
            settings->setSnapshotProvider(nullptr);
        } catch (const std::exception& e) {
            poco_warning(log, std::string("shutdown: flushing settings: ") + shown(describe(e)));
        } catch (...) {
            poco_warning(log, "shutdown: flushing settings failed");
        }
    }

    if (engine) {
        try {
            std::lock_guard<std::mutex> lock(engine->engineMutex);
            relaxedStore(engine->state->wantRunning, false);
            engine->stop();
        } catch (const std::exception& e) {
            poco_warning(log, std::string("shutdown: engine stop: ") + describe(e));
        } catch (...) {
            poco_warning(log, "shutdown: engine stop failed");
        }
    }

    try {
        CfgWriter::instance().finish(kStopOccasion);
    } catch (...) {
        poco_warning(log, "shutdown: flushing vantorel.cfg failed");
    }

    for (DatabaseComponent* component : {static_cast<DatabaseComponent*>(kvConfig.get()),
                                         static_cast<DatabaseComponent*>(storage.get())}) {
        if (component == nullptr) continue;
        try {
            component->finish(kStopOccasion);
        } catch (...) {
            poco_warning(log, "shutdown: writing what waits for the database failed");
        }
    }

    if (handlersReturned) {
        server.reset();
        if (engine && engine->vstManager() != nullptr) {
            VstManager* plugins = engine->vstManager();
            plugins->setOnScanComplete(nullptr);
            plugins->setOnSlotChanged(nullptr);
            plugins->setOnConfigChanged(nullptr);
        }
        engine.reset();
        registry.reset();
        storage.reset();
        settings.reset();
        kvConfig.reset();
        return;
    }

    poco_error(log, "shutdown: request handlers did not return -- engine, registry and settings are deliberately "
                    "left allocated");
    // Handlers still running may reach every object the server was given, the audit store and the
    // key-value store included: all of them stay allocated until the process ends.
    (void)server.release();
    (void)engine.release();
    (void)registry.release();
    (void)settings.release();
    (void)storage.release();
    if (kvConfig) (void)new std::shared_ptr<Config>(std::move(kvConfig));
}

void VantorelService::requestRestartInPlace() noexcept {
    restartInPlace_.store(true);
    platform::requestTermination();
}

std::vector<VstHandedOverHold> VantorelService::_heldBackByEarlierRun() {
    // Set only by a run this one replaces, but any environment can carry it: every entry is checked, and
    // what it can do is hold a stored slot back, nothing else.
    std::vector<std::string> refused;
    std::vector<VstHandedOverHold> holds =
        decodeHeldBackSlots(Poco::Environment::get(kHeldBackSlotsVariable, ""), refused);
    for (const std::string& entry : refused) {
        poco_warning(appLogger(), std::string(kHeldBackSlotsVariable) + ": " + entry +
                                      " -- ignored, no slot is held back for it");
    }
    return holds;
}

void VantorelService::_restoreStoredSlots(VstManager& plugins, const std::string& text) {
    // The restore loads plug-ins on this thread, and a load that never returns would hold the start-up for
    // ever where nothing else looks: a watcher does, while the restore runs. It also takes a stop asked
    // meanwhile, which this thread cannot while it is inside a plug-in.
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::thread watcher;
    try {
        watcher = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            std::optional<std::chrono::steady_clock::time_point> stopAskedAt;
            while (!changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) {
                if (const std::optional<VstLoadMarkers::HungLoad> hung = plugins.hungLoad()) {
                    lock.unlock();
                    _loadHangs(plugins, *hung);
                }
                // A restore that returns soon after the stop ends in the ordinary stop; one that does not is
                // left behind.
                const auto now = std::chrono::steady_clock::now();
                if (!stopAskedAt && platform::terminationSignalled()) stopAskedAt = now;
                if (stopAskedAt && now - *stopAskedAt >= kRestoreStopGrace) {
                    lock.unlock();
                    _stopDuringRestore(plugins);
                }
            }
        });
    } catch (const std::exception& e) {
        poco_warning(appLogger(), "the plug-in slots are restored without a watch for a load that does not "
                                  "return: " + shown(describe(e)));
    }
    auto stopWatching = [&] {
        if (!watcher.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        changed.notify_one();
        watcher.join();
    };
    try {
        plugins.loadConfig(text);
    } catch (...) {
        stopWatching();
        throw;
    }
    stopWatching();
}

void VantorelService::_loadHangs(VstManager& plugins, const VstLoadMarkers::HungLoad& hung) {
    const bool marked = plugins.holdBackAtNextStart(hung.slot, hung.path, VstLoadMarkers::hangReason());
    const double seconds = std::chrono::duration<double>(hung.underWay).count();
    // The hold reaches the new run without the disk (heldBackForNewRun); only a later start needs the marker.
    poco_error(Poco::Logger::get("vantorel.vst"),
               "VST slot " + std::to_string(hung.slot) + ": loading '" + shown(hung.path) + "' at start-up has not "
               "returned for " + Poco::format("%.1f", seconds) + " s -- " +
               (marked ? "the slot is held back from the next start"
                       : "its marker could not be written, so only the new run holds the slot back") +
               "; the service starts again to bring audio back");
    _restartInPlace("loading a plug-in at start-up does not return");
}

void VantorelService::_stopDuringRestore(VstManager& plugins) {
    poco_warning(appLogger(), "a stop was asked while the stored plug-in slots were restored, and the load under "
                              "way has not returned within " +
                                  Poco::format("%.1f", static_cast<double>(kRestoreStopGrace.count()) / 1000.0) +
                                  " s -- the service stops without waiting for it");
    // What a stop saves, within the bound: this thread cannot wait for the restore to leave the plug-in.
    _saveBeforeRestart(kRestartSaveBound, kStopOccasion);
    // The stop cuts the load short, not its plug-in: the next start loads it again, watched.
    plugins.dropLoadsInFlight();
    _stopInsteadOfRestart("a stop was asked while the stored plug-in slots were restored; the load under way "
                          "was left as it was");
}

void VantorelService::_restartInPlace(const std::string& why) {
    Poco::Logger& log = appLogger();
    // From here on a stop asked by a signal is never lost, nor ends the new run by the signal's default
    // action: it is held on this thread, and taken below or by the new run's handlers.
    platform::holdTerminationSignals();
    poco_warning(log, "starting the service again in place of this run: " + why + ", and only a new run ends it");
    // What a stop would save. The engine is left as it is: stopping it would wait for the stuck thread.
    _saveBeforeRestart(kRestartSaveBound, kRestartOccasion);
    // A load of a stored plug-in still under way is cut short by the new run, not by its plug-in: its
    // start-up marker must not hold that plug-in back.
    if (engine && engine->vstManager() != nullptr) engine->vstManager()->dropLoadsInFlight();
    // A stop asked meanwhile (at the hang or during the saves) is what the operator wants now: no new run.
    if (platform::takeSignalledTermination()) {
        _stopInsteadOfRestart("a stop was asked while it was starting again in place of itself; audio was left as "
                              "the stuck plug-in call held it");
    }
    // The slots to hold back go to the new run in its environment, so that a full disk, which keeps their
    // markers from being written, cannot make it load what hung again. Nothing to hand over removes the
    // variable: the new run must not hold back what this one gave free.
    std::string heldBack;
    if (engine && engine->vstManager() != nullptr) {
        heldBack = encodeHeldBackSlots(engine->vstManager()->heldBackForNewRun());
    }
    const std::string error =
        platform::reexecuteSelf(restartCommandLine(program_, givenOptions_, unprocessedArguments_, startFolder_),
                                {{kHeldBackSlotsVariable, heldBack}});
    poco_error(log, "starting the service again failed (" + shown(error) +
                        ") -- ending with a failure code, for a service manager to start it");
    // The process ends here without the framework's end: its pid file would name a process that is gone.
    removePidFile(pidFile_);
    std::_Exit(EXIT_SOFTWARE);
}

void VantorelService::_stopInsteadOfRestart(const std::string& why) {
    // What a stop leaves behind is done: the settings, the pending keys and the recording are saved (within
    // the bound), and what follows does without the ordinary end, whose engine stop would wait for the stuck
    // thread: the pid file goes and the log is written out.
    removePidFile(pidFile_);
    reportDroppedLogLines();
    poco_information(appLogger(), "Quillbrook Vantorel stopped cleanly (" + why + ")");
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(EXIT_OK);
}

bool VantorelService::_saveBeforeRestart(std::chrono::milliseconds bound, const std::string& occasion) {
    const auto deadline = platform::BoundedRun::Clock::now() + bound;
    struct Save {
        const char* file;
        std::unique_ptr<platform::BoundedRun> run;
    };
    std::vector<Save> saves;
    auto start = [&saves](const char* file, std::function<void()> work) {
        try {
            saves.push_back({file, std::make_unique<platform::BoundedRun>(std::move(work))});
        } catch (const std::exception& e) {
            // No thread for it: done here it could wait for ever, so it is not done.
            poco_warning(appLogger(), std::string("restart: cannot save ") + file + ": " + shown(describe(e)));
            saves.push_back({file, nullptr});
        }
    };
    // The run ends after these, whichever way: what they cannot write is lost, and named so once.
    if (Settings* store = settings.get()) {
        start("settings.json", [store, occasion] {
            try {
                store->finish(occasion);
            } catch (...) {
                poco_warning(appLogger(), "restart: flushing settings failed");
            }
        });
    }
    for (DatabaseComponent* component :
         {static_cast<DatabaseComponent*>(kvConfig.get()), static_cast<DatabaseComponent*>(storage.get())}) {
        if (component == nullptr) continue;
        start("vantorel.db", [component, occasion] {
            try {
                component->finish(occasion);
            } catch (...) {
                poco_warning(appLogger(), "restart: writing what waits for the database failed");
            }
        });
    }
    start("vantorel.cfg", [occasion] {
        try {
            CfgWriter::instance().finish(occasion);
        } catch (...) {
            poco_warning(appLogger(), "restart: flushing vantorel.cfg failed");
        }
    });
    // The open segment's header declares what the file holds only once it is closed: a player stops at the
    // declared length. The recorder takes no lock the audio thread holds (it only tries its ring's).
    if (FileWriter* recorder = engine ? engine->fileWriter() : nullptr) {
        start("the recording", [recorder] {
            try {
                recorder->stop();
            } catch (...) {
                poco_warning(appLogger(), "restart: closing the recording failed");
            }
        });
    }
    std::vector<std::string> unfinished;
    for (Save& save : saves) {
        if (!save.run || !save.run->finishedBy(deadline)) unfinished.emplace_back(save.file);
    }
    if (unfinished.empty()) return true;
    std::string files;
    for (const std::string& file : unfinished) files += (files.empty() ? "" : " and ") + file;
    poco_warning(appLogger(), "restart: saving " + files + " did not finish within " +
                                  Poco::format("%.1f", static_cast<double>(bound.count()) / 1000.0) +
                                  " s (a lock is held by a thread that does not return) -- the new run starts "
                                  "with what is on disk");
    return false;
}

bool VantorelService::_resolvePaths() {
    ServicePaths paths;
    const bool resolved = resolveServicePaths(executablePath_, Poco::Environment::get("PROGRAMDATA", ""), paths);
    stoppedBeforeStart_ = paths.stopAsked;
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
