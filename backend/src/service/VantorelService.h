#pragma once

#include "service/ServiceConfig.h"

#include "platform/shell/ServiceRegistrar.h"
#include "vst/VstHeldBackSlots.h"
#include "vst/VstLoadMarkers.h"

#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

class Config;
class Server;
class Settings;
class Storage;
class VantorelEngine;
class VstManager;
class WsClientRegistry;
struct VstSlotConfig;

namespace platform {
class SchedulerCalls;
}

// A new HTTP server holding what it serves; a thread or queue limit of 0 or less becomes 64, a bound on
// connections of 0 or less keeps the server's own. Opens nothing: Server::start binds. Engine and settings
// may be null.
std::unique_ptr<Server> makeServer(const std::string& bindAddress, std::uint16_t port, int threads, int maxQueued,
                                   std::shared_ptr<Config> config, WsClientRegistry* registry,
                                   VantorelEngine* engine, Storage* storage, Settings* settings,
                                   const std::string& cfgPath, int maxConnections = 0,
                                   int connectionsPerAddress = 0);

// Sends {"slot": <the slot's record>, "type": "vantorel.vst.slot.update"} to every client; nothing without
// a registry.
void broadcastVstSlotUpdate(WsClientRegistry* registry, const VstSlotConfig& slot);
// Sends the plug-in list message to every client; nothing without a registry, an engine or its plug-in
// host.
void broadcastVstList(WsClientRegistry* registry, VantorelEngine* engine);

// One option of the command line as the framework read it: its full name, its value and whether it takes
// one (abbreviations, "--name value" and "--name:value" are the framework's to resolve).
struct GivenOption {
    std::string name;
    std::string value;
    bool takesArgument = false;
};

// The options whose value is a path. Every option "--help" lists was checked: only the pid file's is.
bool isPathOption(const std::string& name);

// `path` as it was meant in `folder`: a relative path placed below it; an absolute or empty path, or an
// unknown folder (empty), leaves it as it is.
std::string pathFromFolder(const std::string& path, const std::string& folder);

// The command line a new run of the service in place of this one gets: `program`, then this run's options
// in their order, each written out in full ("--name=value", "--name"), then, after "--", the arguments that
// were no options. "daemon" is left out: the process is already detached, and asked again it would fork
// once more and end the run that a service manager or a pid file knows. The new run keeps this run's
// working folder, which for a daemon is "/" by now: a relative path of a path option is therefore given as
// it was meant in `startFolder`, the folder this run was started in (empty for a console run, which keeps
// its working folder: its relative paths stay relative).
std::vector<std::string> restartCommandLine(const std::string& program, const std::vector<GivenOption>& options,
                                            const std::vector<std::string>& arguments,
                                            const std::string& startFolder);

// Removes the pid file `path` (nothing when it is empty or gone), forced to the disk, for an end of the
// process that skips the framework's own removal at exit (std::_Exit). A failure is logged. Never throws.
void removePidFile(const std::string& path) noexcept;

// The service shell: the one object the program entry builds. The application framework processes the
// command line and calls `main`, which resolves the folders, sets up logging, starts the components,
// waits for the termination event and stops them again. It also handles the service options
// ("registerService", "unregisterService", "displayName", "description", "startup") in place of the
// framework, which has none of them on Linux, and "help" ("-h"), which lists the options and ends.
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

    // The pid file this run wrote ("--pidfile": as given in a console run, absolute for a daemon); empty
    // without one. The framework removes it when the process ends normally; an end that skips that
    // (std::_Exit) removes it first.
    const std::string& pidFile() const noexcept { return pidFile_; }

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    void initialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;

    // Builds the long-lived components; 0, or the exit code that ends the process (69: HTTP server). A data
    // folder or database that cannot be opened ends nothing: the service runs and opens it later.
    virtual int _startup();
    // Stops and releases whatever exists, in order; runs again from the destructor. Never throws.
    virtual void _shutdown() noexcept;

    // Start-up after the database and the registry. _buildEngine (the engine, its restored streams, title
    // sources and plug-in slots, its callbacks) is guarded as one: on failure the service runs without an
    // engine. With an engine, once the HTTP server answers, _restoreEngineState brings back the saved
    // chain order, bank or preset and master bypass, and _startAudio starts audio when it is enabled; an
    // exception from the restore leaves the start-up.
    void _buildEngine();
    virtual void _restoreEngineState();
    void _startAudio();
    // The process priority class asked for by "vantorel.processPriority" (only when "vantorel.realtime").
    void _raiseProcessPriority();

    // Restores the stored plug-in slots (VstManager::loadConfig) while a watcher looks for a load that has not
    // returned within VstLoadMarkers::kHangBound: that slot is held back with the reason, as one whose call
    // never returns on the audio thread is, and the service starts again in place of itself from the
    // watcher (this thread is the stuck one).
    // A stop asked while it runs is taken by the watcher too: a restore that has not returned
    // kRestoreStopGrace later is left behind and the service stops without it (_stopDuringRestore).
    void _restoreStoredSlots(VstManager& plugins, const std::string& text);
    [[noreturn]] void _loadHangs(VstManager& plugins, const VstLoadMarkers::HungLoad& hung);
    [[noreturn]] void _stopDuringRestore(VstManager& plugins);
    // The slots the run this one replaces handed over to be held back (kHeldBackSlotsVariable); entries
    // that are none are named in warnings and left out.
    std::vector<VstHandedOverHold> _heldBackByEarlierRun();

    // Asks the main thread to start a new run of the service in place of this one (any thread; returns at
    // once). The engine asks for it when a plug-in call never returns on the audio thread.
    void requestRestartInPlace() noexcept;
    // The main thread's part (or the start-up watcher's): saves what a stop would save (within a bound), then
    // replaces the process by a new run with the same command line; `why` goes into its warning line. A stop
    // asked by a signal meanwhile stops the service instead. Never returns: when the new run cannot be
    // started, the process ends at once with EXIT_SOFTWARE, its pid file removed, for a service manager to
    // start it again (an orderly stop would wait for the stuck thread).
    [[noreturn]] void _restartInPlace(const std::string& why);
    // A stop was asked while a new run was being prepared, or while a plug-in load at start-up had not
    // returned: ends the process with EXIT_OK, its pid file removed and the log written out, once the
    // bounded save has run; `why` goes into the stop's line.
    [[noreturn]] void _stopInsteadOfRestart(const std::string& why);
    // Writes the settings and the pending "vantorel.cfg" keys and closes the recorder's open segment, each on a
    // thread of its own, and waits for
    // them at most `bound` together: a save may wait on a lock for ever (the settings' bank snapshot needs
    // the engine's parameters, which a plug-in stuck on the audio thread can hold). Past the bound one
    // warning names what did not finish; what is on disk then stays. True when both finished.
    // `occasion` ("the stop", "the restart in place") is what a save that fails names its changes as lost at.
    bool _saveBeforeRestart(std::chrono::milliseconds bound, const std::string& occasion);

    bool _resolvePaths();
    void _setupLogging();

    std::string exeDir;
    std::string rootDir;
    std::string configDir;
    std::string dataDir;
    std::string logFile;
    std::string cfgPath;
    ServiceConfig serviceConfig;
    std::shared_ptr<Config> kvConfig;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<WsClientRegistry> registry;
    std::unique_ptr<VantorelEngine> engine;
    std::unique_ptr<Server> server;

    // The system's scheduler; tests put one in that refuses classes.
    platform::SchedulerCalls* scheduler;

private:
    enum class ServiceAction { None, Register, Unregister };

    // The options the command line accepts with their descriptions, for "--help".
    void printHelp(std::ostream& out);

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
    bool helpRequested_ = false;
    // What a new run in place of this one is started with (restartCommandLine).
    std::string program_;
    std::string startFolder_;
    std::vector<GivenOption> givenOptions_;
    std::vector<std::string> unprocessedArguments_;
    std::string pidFile_;
    std::atomic<bool> restartInPlace_{false};
    // A stop was asked while the configuration file was waited for.
    bool stoppedBeforeStart_ = false;
    // The stored active bank (or its preset) was brought into the engine by this run: only then does the
    // engine's state belong in that bank. A start that failed before keeps the operator's bank as stored.
    bool bankRestored_ = false;
};

} // namespace vantorel
