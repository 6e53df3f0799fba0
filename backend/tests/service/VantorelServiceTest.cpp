// The service shell in-process: the service options and their order, the exit codes of option
// failures and of an unknown executable folder, the order of main around start-up and shutdown, and the
// parts of start-up and shutdown that need a seam: the callbacks between the components, an engine
// that cannot be built, an exception in start-up, the process priority class and a request handler
// that does not return.
#include "service/VantorelService.h"

#include "persistence/CfgWriter.h"
#include "web/http/Server.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "engines/control/BankSwitch.h"
#include "engines/host/VantorelEngine.h"
#include "platform/faults/FaultGuard.h"
#include "platform/threads/RealtimeThread.h"
#include "platform/shell/TerminationSignals.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"
#include "streaming/recorder/FileWriter.h"
#include "vst/VstManager.h"

#include "support/BoundedWait.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/NoMonitorThread.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/TestPlugin.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/Subsystem.h>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {
namespace vantorel_service_test {
using namespace vantorel;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;

using vantorel::test::freePort;

namespace {

struct RegistrarLog {
    std::vector<platform::ServiceRegistration> registered;
    std::vector<std::string> unregistered;
    std::function<void()> failure; // thrown from both operations when set
};

class FakeRegistrar : public platform::ServiceRegistrar {
public:
    explicit FakeRegistrar(RegistrarLog& log) : log_(log) {}
    void registerService(const platform::ServiceRegistration& registration) override {
        if (log_.failure) log_.failure();
        log_.registered.push_back(registration);
    }
    void unregisterService(const std::string& name) override {
        if (log_.failure) log_.failure();
        log_.unregistered.push_back(name);
    }

private:
    RegistrarLog& log_;
};

struct Events {
    std::vector<std::string> order;
    int startupResult = 0;
    std::function<void()> startupFailure; // thrown from the start-up when set
    std::promise<void> started;
};

// The shell with its start-up and shutdown observed.
class ObservedService : public VantorelService {
public:
    ObservedService(RegistrarLog& registrar, Events& events, std::function<std::string()> executable)
        : VantorelService(std::make_unique<FakeRegistrar>(registrar), std::move(executable)), events_(events) {}

    const std::string& root() const { return rootDir; }

protected:
    int _startup() override {
        events_.order.push_back("startup");
        events_.started.set_value();
        if (events_.startupFailure) events_.startupFailure();
        return events_.startupResult;
    }
    void _shutdown() noexcept override { events_.order.push_back("shutdown"); }

private:
    Events& events_;
};

// An installation in a temporary folder with PROGRAMDATA pointing at a second one; the configuration
// keeps the log on the console so that the test can read the shell's lines from its logger.
struct Sandbox {
    TemporaryFolder install;
    TemporaryFolder programData;
    std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    std::optional<std::string> savedProgramData;

    Sandbox() {
        if (Poco::Environment::has("PROGRAMDATA")) savedProgramData = Poco::Environment::get("PROGRAMDATA");
        Poco::Environment::set("PROGRAMDATA", programData.path());
    }
    ~Sandbox() { Poco::Environment::set("PROGRAMDATA", savedProgramData.value_or("")); }

    void writeConfig(const std::string& content) {
        Poco::File(root + "/config").createDirectories();
        std::ofstream(root + "/config/vantorel.cfg") << content;
    }
    std::function<std::string()> executable() const {
        return [dir = install.path()] { return dir + "/vantorel"; };
    }
};

int runWith(VantorelService& service, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/local/bin/some-other-name");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return service.run(static_cast<int>(arguments.size()), argv.data());
}

} // namespace

TEST(VantorelService, ServiceOptionsGoThroughTheRegistrarInCommandLineOrder) {
    const std::string defaultName = "Quillbrook Vantorel";
    const std::string defaultDescription = "Quillbrook Vantorel -- broadcast audio processor";
    struct Case {
        std::vector<std::string> arguments;
        std::string displayName;
        std::string description;
        bool automatic;
    };
    const Case cases[] = {
        {{"--registerService"}, defaultName, defaultDescription, true},
        {{"--registerService", "--displayName=Studio A"}, "Studio A", defaultDescription, true},
        {{"--displayName=Studio A", "--registerService"}, defaultName, defaultDescription, true},
        {{"--registerService", "--description=Air chain"}, defaultName, "Air chain", true},
        {{"--description=Air chain", "--registerService", "--displayName=B"}, "B", defaultDescription, true},
        {{"--registerService", "--startup=manual"}, defaultName, defaultDescription, false},
        {{"--startup=manual", "--registerService"}, defaultName, defaultDescription, false},
        {{"--registerService", "--startup=automatic"}, defaultName, defaultDescription, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Sandbox sandbox;
        RegistrarLog registrar;
        Events events;
        {
            ObservedService service(registrar, events, sandbox.executable());
            EXPECT_EQ(runWith(service, c.arguments), 0);
        }
        ASSERT_EQ(registrar.registered.size(), 1u);
        const auto& r = registrar.registered[0];
        EXPECT_EQ(r.name, "quillbrook-vantorel");
        EXPECT_EQ(r.displayName, c.displayName);
        EXPECT_EQ(r.description, c.description);
        EXPECT_EQ(r.automaticStart, c.automatic);
        EXPECT_EQ(r.executablePath, sandbox.install.path() + "/vantorel");
        // Registering ends the process before folders, logging or any component.
        EXPECT_TRUE(events.order.empty());
        EXPECT_FALSE(Poco::File(sandbox.root).exists());
    }
}

TEST(VantorelService, UnregisteringRemovesTheServiceByItsFixedName) {
    Sandbox sandbox;
    RegistrarLog registrar;
    Events events;
    {
        ObservedService service(registrar, events, sandbox.executable());
        EXPECT_EQ(runWith(service, {"--unregisterService"}), 0);
    }
    EXPECT_EQ(registrar.unregistered, std::vector<std::string>{"quillbrook-vantorel"});
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_TRUE(events.order.empty());
    EXPECT_FALSE(Poco::File(sandbox.root).exists());
}

TEST(VantorelService, FailuresInOptionsOrRegistrationExitWith70) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::function<void()> failure;
    };
    const Case cases[] = {
        {"unknown option", {"--no-such-option"}, nullptr},
        {"missing argument", {"--registerService", "--displayName"}, nullptr},
        {"repeated option", {"--registerService", "--registerService"}, nullptr},
        {"bad startup mode", {"--registerService", "--startup=sometimes"}, nullptr},
        {"registrar library error", {"--registerService"}, [] { throw Poco::ExistsException("already"); }},
        {"registrar standard error", {"--unregisterService"}, [] { throw std::runtime_error("no systemd"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        RegistrarLog registrar;
        registrar.failure = c.failure;
        Events events;
        {
            ObservedService service(registrar, events, sandbox.executable());
            EXPECT_EQ(runWith(service, c.arguments), 70);
        }
        EXPECT_TRUE(registrar.registered.empty());
        EXPECT_TRUE(events.order.empty());
        EXPECT_FALSE(Poco::File(sandbox.root).exists());
    }
}

namespace {

// A part of the framework whose initialisation fails, as a logging configuration the framework cannot
// build would.
class FailingSubsystem : public Poco::Util::Subsystem {
public:
    explicit FailingSubsystem(std::function<void()> failure) : failure_(std::move(failure)) {}
    const char* name() const override { return "failing subsystem"; }

protected:
    void initialize(Poco::Util::Application&) override { failure_(); }
    void uninitialize() override {}

private:
    std::function<void()> failure_;
};

} // namespace

TEST(VantorelService, AFrameworkInitialisationThatThrowsExitsWith78BeforeMain) {
    const std::function<void()> failures[] = {
        [] { throw Poco::Util::UnknownOptionException("logging.channels.c1.class"); },
        [] { throw std::runtime_error("no channel"); },
    };
    for (const auto& failure : failures) {
        Sandbox sandbox;
        RegistrarLog registrar;
        Events events;
        {
            ObservedService service(registrar, events, sandbox.executable());
            service.addSubsystem(new FailingSubsystem(failure));
            EXPECT_EQ(runWith(service, {}), 78);
        }
        // main never ran: no folder, no start-up, no shutdown.
        EXPECT_TRUE(events.order.empty());
        EXPECT_FALSE(Poco::File(sandbox.root).exists());
    }
}

TEST(VantorelService, AnUnknownExecutableFolderExitsWith72AndBuildsNothing) {
    Sandbox sandbox;
    RegistrarLog registrar;
    Events events;
    ObservedService service(registrar, events, []() -> std::string {
        throw Poco::SystemException("cannot read /proc/self/exe");
    });
    // Captured from here: the framework's construction installs its own console channel.
    LogCapture log("vantorel.app");
    EXPECT_EQ(runWith(service, {}), 72);
    EXPECT_TRUE(events.order.empty());
    EXPECT_FALSE(Poco::File(sandbox.programData.path() + "/Orrisfield").exists());
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"cannot resolve executable path: System exception: cannot read /proc/self/exe"});
}

TEST(VantorelService, AFailedStartShutsDownAndReturnsItsCodeWithoutTheCleanStopLine) {
    Sandbox sandbox;
    sandbox.writeConfig("logging.file = none\n");
    RegistrarLog registrar;
    Events events;
    events.startupResult = 74;
    ObservedService service(registrar, events, sandbox.executable());
    LogCapture log("vantorel.app");
    EXPECT_EQ(runWith(service, {}), 74);
    EXPECT_EQ(events.order, (std::vector<std::string>{"startup", "shutdown"}));
    const auto texts = log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "logging to '' (level information)");
}

TEST(VantorelService, AnExceptionLeavingMainExitsWith70) {
    const std::function<void()> failures[] = {
        [] { throw Poco::IOException("disk gone"); },
        [] { throw std::runtime_error("bad state"); },
        [] { throw 5; },
    };
    for (const auto& failure : failures) {
        Sandbox sandbox;
        sandbox.writeConfig("logging.file = none\n");
        RegistrarLog registrar;
        Events events;
        events.startupFailure = failure;
        ObservedService service(registrar, events, sandbox.executable());
        LogCapture log("vantorel.app");
        EXPECT_EQ(runWith(service, {}), 70);
        // main never got to its own shutdown call: the destructor's run is the one that cleans up.
        EXPECT_EQ(events.order, std::vector<std::string>{"startup"});
        for (const auto& text : log.texts()) EXPECT_EQ(text.find("stopped cleanly"), std::string::npos);
    }
}

TEST(VantorelService, ARequestedTerminationShutsDownAndStopsCleanly) {
    Sandbox sandbox;
    sandbox.writeConfig("logging.file = none\nlogging.level = debug\n");
    RegistrarLog registrar;
    Events events;
    ObservedService service(registrar, events, sandbox.executable());
    LogCapture log("vantorel.app");
    auto started = events.started.get_future();
    auto result = std::async(std::launch::async, [&] { return runWith(service, {}); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(events.order, std::vector<std::string>{"startup"}); // waiting, not shut down yet
    platform::requestTermination();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(events.order, (std::vector<std::string>{"startup", "shutdown"}));
    EXPECT_EQ(service.root(), sandbox.root);

    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "logging.file = 'none': no log file, console only",
                               "Quillbrook Vantorel 35.0925 starting (exe=" + sandbox.install.path() +
                                   ", root=" + sandbox.root + ")",
                               "logging to '' (level debug)",
                               "Quillbrook Vantorel stopped cleanly",
                           }));
}

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service with its start-up and shutdown run directly, its components in reach of the test.
class InProcessService : public VantorelService {
public:
    explicit InProcessService(std::function<std::string()> executable) : VantorelService(nullptr, std::move(executable)) {}

    int start() {
        if (!_resolvePaths()) return -1;
        return _startup();
    }
    void stop() { _shutdown(); }
    bool saveBeforeRestart(std::chrono::milliseconds bound) { return _saveBeforeRestart(bound, "the restart in place"); }

    VantorelEngine* theEngine() const { return engine.get(); }
    WsClientRegistry* theRegistry() const { return registry.get(); }
    Settings* theSettings() const { return settings.get(); }
    Server* theServer() const { return server.get(); }
    Storage* theStorage() const { return storage.get(); }
    Config* theConfig() const { return kvConfig.get(); }
    const std::string& configFile() const { return cfgPath; }

    // The process priority step alone, with a scheduler of the test's.
    void raisePriority(platform::SchedulerCalls& calls, bool realtime, const std::string& processPriority) {
        scheduler = &calls;
        serviceConfig.realtime = realtime;
        serviceConfig.processPriority = processPriority;
        _raiseProcessPriority();
    }
};

// After a shutdown the service object holds none of its components (released, or left to handlers).
void expectNoMembersLeft(const InProcessService& service) {
    EXPECT_EQ(service.theServer(), nullptr);
    EXPECT_EQ(service.theEngine(), nullptr);
    EXPECT_EQ(service.theRegistry(), nullptr);
    EXPECT_EQ(service.theSettings(), nullptr);
    EXPECT_EQ(service.theStorage(), nullptr);
    EXPECT_EQ(service.theConfig(), nullptr);
}

// A sandbox whose configuration puts the HTTP server on a free loopback port and keeps the process's own
// scheduling as it is.
struct ServiceSandbox : Sandbox {
    unsigned short port = freePort();
    ServiceSandbox() {
        writeConfig("port = " + std::to_string(port) +
                    "\nbindAddress = 127.0.0.1\nvantorel.realtime = false\nlogging.file = none\n");
    }
    std::string settingsPath() const { return root + "/config/settings.json"; }
};

vantorel::test::RawReply getMe(unsigned short port) {
    return vantorel::test::rawExchange("127.0.0.1", port,
                                       {"GET", "/api/me", {{"Host", "127.0.0.1:" + std::to_string(port)}}, "", false});
}

// The next frame that is not one of the monitor thread's own meter ticks, which reach a connected client
// every 50 ms in between. The start-up's plug-in scan announces its list to every client whenever it
// completes, which on a busy machine can be after the client connected: unless a list is what the caller
// waits for, such a frame is passed over too.
std::string nextNonTickFrame(Poco::Net::WebSocket& client, bool pluginListExpected = false) {
    for (;;) {
        std::string payload = vantorel::test::receiveWsFrame(client).payload;
        const bool tick =
            payload.find("\"vantorel.meters.tick\"") != std::string::npos && payload.find("probe") == std::string::npos;
        const bool pluginList = payload.find("\"vantorel.vst.list\"") != std::string::npos;
        if (!tick && (pluginListExpected || !pluginList)) return payload;
    }
}

std::string typeOf(const std::string& json) {
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("type");
}

} // namespace

TEST(VantorelServiceStartup, TheEngineReachesWebSocketClientsAndTheSettingsThroughItsCallbacks) {
    ServiceSandbox sandbox;
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    VantorelEngine& engine = *service.theEngine();
    WsClientRegistry& registry = *service.theRegistry();
    Settings& settings = *service.theSettings();

    {
        vantorel::test::WsTestServer harness(registry);
        EXPECT_FALSE(engine.clientsWatching());
        auto client = vantorel::test::connectWs(harness.port());
        ASSERT_TRUE(vantorel::test::waitForClients(registry, 1));
        EXPECT_TRUE(engine.clientsWatching());

        EXPECT_TRUE(engine.broadcast(R"({"type":"vantorel.test.broadcast"})"));
        EXPECT_EQ(nextNonTickFrame(*client), R"({"type":"vantorel.test.broadcast"})");

        // Meters go through the send that never waits; an idle client takes them.
        engine.metersBroadcaster(R"({"probe":1,"type":"vantorel.meters.tick"})");
        EXPECT_EQ(nextNonTickFrame(*client), R"({"probe":1,"type":"vantorel.meters.tick"})");

        // A title change travels from the title manager through the engine to the clients.
        StreamMetadata title;
        title.artist = "Artist";
        title.title = "Title";
        engine.streamManager()->metadataManager()->update(title, "websocket");
        EXPECT_EQ(typeOf(nextNonTickFrame(*client)), "vantorel.metadata.changed");

        // A finished plug-in scan and a changed slot reach every client.
        engine.vstManager()->startScan();
        EXPECT_EQ(typeOf(nextNonTickFrame(*client, true)), "vantorel.vst.list");
        VstSlotConfig slot;
        slot.slot = 3;
        broadcastVstSlotUpdate(&registry, slot);
        const std::string update = nextNonTickFrame(*client);
        EXPECT_EQ(update.rfind(R"({"slot":{)", 0), 0u) << update;
        EXPECT_NE(update.find(R"("slot":3)"), std::string::npos) << update;
        EXPECT_EQ(typeOf(update), "vantorel.vst.slot.update");

        client->shutdown();
        ASSERT_TRUE(vantorel::test::waitForClients(registry, 0));
        EXPECT_FALSE(engine.clientsWatching());
    }

    // The settings take the active bank from the engine's snapshot with its chain.
    engine.setGlueParam("threshold_db", -33.0);
    settings.requestSnapshot();
    settings.flush();
    EXPECT_EQ(settings.bank("music"), engine.paramsSnapshotWithChain());
    EXPECT_NE(settings.bank("music").find("-33"), std::string::npos);

    service.stop();
    EXPECT_EQ(service.theEngine(), nullptr);
    EXPECT_EQ(service.theServer(), nullptr);
}

TEST(VantorelServiceStartup, TitleSourcesComeBackFromTheSettingsFieldByField) {
    ServiceSandbox sandbox;
    // A member that does not convert keeps its default without costing the others.
    std::ofstream(sandbox.settingsPath())
        << R"({"metadata_config":{"file_path":"/srv/now.txt","file_poll_ms":"abc","udp_port":70000,"udp_bind":"127.0.0.1"}})";
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    const MetadataConfig restored = service.theEngine()->streamManager()->metadataManager()->config();
    MetadataConfig expected;
    expected.file_path = "/srv/now.txt";
    expected.udp_port = 4464;  // the low 16 bits of 70000
    expected.udp_bind = "127.0.0.1";
    EXPECT_TRUE(restored == expected) << restored.file_path << " " << restored.file_poll_ms << " " << restored.udp_port
                                      << " " << restored.udp_bind;
    service.stop();
}

TEST(VantorelServiceStartup, AStoredTitlePortBeyondSixtyFourBitsNeverWrapsIntoTheOneItEndsIn) {
    ServiceSandbox sandbox;
    // 2^64 + 7000: the JSON library alone reads 7000, a port the listener would bind.
    std::ofstream(sandbox.settingsPath())
        << R"({"metadata_config":{"udp_enabled":false,"udp_port":18446744073709558616,"udp_bind":"127.0.0.1"}})";
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    const MetadataConfig restored = service.theEngine()->streamManager()->metadataManager()->config();
    EXPECT_NE(restored.udp_port, 7000);
    EXPECT_EQ(restored.udp_bind, "127.0.0.1");
    service.stop();
}

TEST(VantorelServiceStartup, PluginSlotsComeBackFromTheSettingsBeforeAnyCallbackIsInstalled) {
    platform::FaultGuard::prepareThread();
    vantorel::test::TestPlugin plugin;
    plugin.setParams(6);
    ServiceSandbox sandbox;
    const std::string path = vantorel::test::TestPlugin::withVstPluginMain();
    std::ofstream(sandbox.settingsPath())
        << R"({"vst":{"scan_paths":["/opt/vst-restored"],"slot2":{"path":")" << path
        << R"(","enabled":false,"wet_dry":1.7,"params":[{"id":3,"value":0.25}]}}})";
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    VstManager& plugins = *service.theEngine()->vstManager();
    const VstSlotConfig slot = plugins.getSlotConfig(2);
    EXPECT_EQ(slot.path, path);
    EXPECT_FALSE(slot.enabled);
    EXPECT_EQ(slot.wet_dry, 1.0f);
    ASSERT_EQ(slot.params.size(), 6u);
    EXPECT_EQ(slot.params[3].value, 0.25f);
    EXPECT_EQ(plugin.parameter(3), 0.25f);
    EXPECT_NE(plugins.vstConfigJson().find("\"/opt/vst-restored\""), std::string::npos);
    // The restore ran before the settings were listening: they still hold the block as it was read.
    EXPECT_NE(service.theSettings()->vstJson().find("\"wet_dry\":1.7"), std::string::npos)
        << service.theSettings()->vstJson();

    // From now on every change reaches them.
    plugins.setWetDry(2, 0.75f);
    EXPECT_EQ(service.theSettings()->vstJson(), plugins.vstConfigJson());
    service.stop();
}

namespace {

const std::string kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";

// The plug-in list message once the start-up's first scan has completed (it found at least one plug-in).
Poco::JSON::Object::Ptr listAfterFirstScan(VstManager& plugins) {
    EXPECT_TRUE(vantorel::test::waitBounded([&] { return !plugins.scanning() && !plugins.getPlugins().empty(); }))
        << "the first plug-in scan did not complete";
    std::ostringstream text;
    plugins.vstListJson()->stringify(text);
    return Poco::JSON::Parser().parse(text.str()).extract<Poco::JSON::Object::Ptr>();
}

// Slot 1 of the list as the 3 Band EQ was stored: bypassed, half wet, its master gain (parameter 3) at
// 0.25 of its -24..+24 dB range.
void expectThreeBandEqInSlotOne(const Poco::JSON::Object::Ptr& list, double wet) {
    const auto slot = list->getArray("slots")->getObject(0);
    EXPECT_EQ(slot->getValue<int>("slot"), 1);
    EXPECT_EQ(slot->getValue<std::string>("path"), kThreeBandEq);
    EXPECT_EQ(slot->getValue<std::string>("name"), "3 Band EQ");
    EXPECT_FALSE(slot->getValue<bool>("enabled"));
    EXPECT_EQ(slot->getValue<double>("wet_dry"), wet);
    const auto params = slot->getArray("params");
    ASSERT_EQ(params->size(), 6u);
    EXPECT_EQ(params->getObject(3)->getValue<double>("value"), 0.25);
    EXPECT_EQ(params->getObject(3)->getValue<std::string>("display"), "-12.000000 dB");
    const auto found = list->getArray("plugins");
    bool listed = false;
    for (unsigned i = 0; i < found->size(); ++i) {
        listed |= found->getObject(i)->getValue<std::string>("name") == "3BandEQ-vst";
    }
    EXPECT_TRUE(listed) << "3BandEQ-vst is not among the scanned plug-ins";
}

// The "vst" block as settings.json holds it now; null while the file is missing or half written.
Poco::JSON::Object::Ptr storedVstBlock(const std::string& settingsPath) {
    try {
        const auto root = Poco::JSON::Parser().parse(readText(settingsPath)).extract<Poco::JSON::Object::Ptr>();
        return root->getObject("vst");
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

TEST(VantorelServiceStartup, ARealPluginComesBackIntoItsSlotWithItsValuesAndAChangeSurvivesARestart) {
    ASSERT_TRUE(Poco::File(kThreeBandEq).exists()) << kThreeBandEq << " is missing: scripts/bootstrap installs "
                                                      "dpf-plugins-vst";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    platform::FaultGuard::prepareThread();
    ServiceSandbox sandbox;
    std::ofstream(sandbox.settingsPath()) << R"({"vst":{"slot1":{"path":")" << kThreeBandEq
                                          << R"(","enabled":false,"wet_dry":0.5,"params":[{"id":3,"value":0.25}]}}})";
    {
        InProcessService service(sandbox.executable());
        ASSERT_EQ(service.start(), 0);
        VstManager& plugins = *service.theEngine()->vstManager();
        expectThreeBandEqInSlotOne(listAfterFirstScan(plugins), 0.5);

        plugins.setWetDry(1, 0.75f);
        // The settings writer waits 300 ms for more changes before it writes.
        EXPECT_TRUE(vantorel::test::waitBounded(
            [&] {
                const auto block = storedVstBlock(sandbox.settingsPath());
                const auto slot = block ? block->getObject("slot1") : nullptr;
                return slot && slot->getValue<double>("wet_dry") == 0.75;
            },
            std::chrono::milliseconds(3000)))
            << "the new wet/dry did not reach settings.json within 3 s:\n" << readText(sandbox.settingsPath());
        service.stop();
    }

    InProcessService restarted(sandbox.executable());
    ASSERT_EQ(restarted.start(), 0);
    expectThreeBandEqInSlotOne(listAfterFirstScan(*restarted.theEngine()->vstManager()), 0.75);
    restarted.stop();
}

TEST(VantorelServiceStartup, AnEngineThatCannotBeBuiltLeavesTheServiceServing) {
    ServiceSandbox sandbox;
    const auto savedStarter = VantorelEngine::analyserStarter;
    VantorelEngine::analyserStarter = [](VantorelEngine&) -> std::thread {
        throw std::runtime_error("no monitor thread today");
    };
    InProcessService service(sandbox.executable());
    LogCapture log("vantorel.app");
    const int code = service.start();
    VantorelEngine::analyserStarter = savedStarter;
    ASSERT_EQ(code, 0);
    EXPECT_EQ(service.theEngine(), nullptr);
    EXPECT_EQ(getMe(sandbox.port).status, 200);
    const auto texts = log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& text) {
                               return text.rfind("vantorel engine ctor failed: no monitor thread today", 0) == 0;
                           }),
              texts.end());
    EXPECT_EQ(texts.back(), "ready: http://127.0.0.1:" + std::to_string(sandbox.port) + "/  (db=" + sandbox.root +
                                "/data/vantorel.db)");
    for (const auto& text : texts) EXPECT_EQ(text.find("preset applied"), std::string::npos) << text;
    service.stop();
    // Without an engine nothing is written into a bank.
    EXPECT_EQ(readText(sandbox.settingsPath()).find("\"music\""), std::string::npos);
}

namespace {

// A service whose restore step throws after the HTTP server started.
class FailingRestoreService : public InProcessService {
public:
    using InProcessService::InProcessService;

protected:
    void _restoreEngineState() override { throw std::runtime_error("restore went wrong"); }
};

} // namespace

TEST(VantorelServiceStartup, AnExceptionInAnUnguardedStepExitsWith70AndTheDestructorShutsDown) {
    ServiceSandbox sandbox;
    {
        FailingRestoreService service(sandbox.executable());
        EXPECT_EQ(runWith(service, {}), 70);
        // main returned without its shutdown: everything still runs until the object goes.
        ASSERT_NE(service.theServer(), nullptr);
        EXPECT_EQ(getMe(sandbox.port).status, 200);
        EXPECT_FALSE(Poco::File(sandbox.settingsPath()).exists());
    }
    // The destructor's shutdown released the port; the restore never brought a bank into the engine, so
    // none was written from its built-in values.
    EXPECT_EQ(readText(sandbox.settingsPath()).find("\"music\""), std::string::npos);
    EXPECT_THROW(getMe(sandbox.port), Poco::Exception);
}

TEST(VantorelServiceStartup, APortInUseExitsWith69BeforeAnythingIsOpenedAndWritesNothing) {
    ServiceSandbox sandbox;
    // An installed station: a first run stores its bank, the database and the configuration.
    {
        InProcessService first(sandbox.executable());
        ASSERT_EQ(first.start(), 0);
        first.stop();
    }
    const std::vector<std::string> stored{sandbox.settingsPath(), sandbox.root + "/config/vantorel.cfg",
                                          sandbox.root + "/data/vantorel.db"};
    std::vector<std::string> before;
    for (const std::string& file : stored) {
        before.push_back(readText(file));
        ASSERT_FALSE(before.back().empty()) << file;
    }
    Poco::Net::ServerSocket occupant;
    occupant.bind(Poco::Net::SocketAddress("127.0.0.1", sandbox.port), true, false);
    occupant.listen(8);
    InProcessService service(sandbox.executable());
    LogCapture log("vantorel.app");
    LogCapture http("vantorel.http");
    EXPECT_EQ(runWith(service, {}), 69);
    // The port is looked at before anything is opened or built: the start says so in one line of its own.
    EXPECT_FALSE(log.contains("web UI login is"));
    ASSERT_EQ(http.texts().size(), 1u) << ::testing::PrintToString(http.texts());
    EXPECT_EQ(http.texts()[0].rfind("port " + std::to_string(sandbox.port) +
                                        " is already in use by another program (it answers on 127.0.0.1)",
                                    0),
              0u)
        << http.texts()[0];
    expectNoMembersLeft(service);
    // A start that failed wrote none of the stored state: the engine never held the stored bank, so its
    // built-in values never went into it.
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(readText(stored[i]), before[i]) << stored[i];
}

namespace {

// Grants every nice value but the ones listed, and records what was asked.
class FakeScheduler : public platform::SchedulerCalls {
public:
    explicit FakeScheduler(std::vector<int> refused) : refused_(std::move(refused)) {}
    int32_t currentThreadId() override { return 1; }
    int currentPolicy() override { return 0; }
    bool setCurrentFifo(int) override { return false; }
    int rtPriorityLimit() override { return 0; }
    bool setThreadNice(int32_t, int nice) override {
        asked.push_back(nice);
        return std::find(refused_.begin(), refused_.end(), nice) == refused_.end();
    }
    std::optional<int> threadNice(int32_t) override { return 0; }
    std::vector<int32_t> processThreads() override { return {1}; }
    int32_t mainThreadId() override { return 1; }

    std::vector<int> asked;

private:
    std::vector<int> refused_;
};

} // namespace

TEST(VantorelServiceStartup, TheProcessPriorityClassFallsBackToHighWhenRealtimeIsRefused) {
    const int realtimeNice = platform::niceOfClass(platform::ProcessPriorityClass::Realtime);
    const int highNice = platform::niceOfClass(platform::ProcessPriorityClass::High);
    struct Case {
        const char* what;
        bool realtime;
        std::string processPriority;
        std::vector<int> refused;
        std::vector<int> asked;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"realtime granted", true, "RealTime", {}, {realtimeNice}, {"VantorelService: process priority class set to REALTIME"}},
        {"realtime refused", true, "realtime", {realtimeNice}, {realtimeNice, highNice},
         {"VantorelService: process priority class set to HIGH"}},
        {"high", true, "high", {}, {highNice}, {"VantorelService: process priority class set to HIGH"}},
        {"high refused", true, "anything", {highNice}, {highNice}, {"VantorelService: process priority class set to HIGH"}},
        {"no real-time scheduling", false, "realtime", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        InProcessService service(sandbox.executable());
        FakeScheduler scheduler(c.refused);
        LogCapture log("vantorel.app");
        service.raisePriority(scheduler, c.realtime, c.processPriority);
        EXPECT_EQ(scheduler.asked, c.asked);
        EXPECT_EQ(log.texts(), c.lines);
    }
}

// A plug-in stuck in the block that carries a bank switch: the audio thread took the hand-off and stays in
// the plug-in, the switch gives up waiting and leaves the hand-off outstanding on the parameter gate, and a
// pending bank snapshot then waits on that gate for as long as the plug-in does. The saves before a new run
// in place of this one give up at their bound with one warning, settings.json stays as it was on disk, and
// the vantorel.cfg keys, which wait on nothing of that, are still written.
TEST(VantorelServiceRestart, SavesThatWaitOnAStuckBankHandOffAreGivenUpAtTheirBoundWithOneWarning) {
    using namespace std::chrono_literals;
    vantorel::test::NoMonitorThread noMonitorThread; // nothing else acts on the stuck plug-in
    ServiceSandbox sandbox;
    vantorel::test::TestPlugin plugin;
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    VantorelEngine& engine = *service.theEngine();
    Settings& settings = *service.theSettings();
    ASSERT_TRUE(engine.vstManager()->loadPlugin(1, vantorel::test::TestPlugin::withVstPluginMain()));
    settings.flush();
    const std::string onDisk = readText(sandbox.settingsPath());

    // Audio runs block by block on the test's audio thread; its block comes with the bank switch and stays
    // in the plug-in until the test lets it go.
    engine.prepareOffline(256);
    plugin.holdBlocks(true);
    std::thread audio([&engine] {
        platform::FaultGuard::prepareThread();
        vantorel::test::waitBounded([&] { return engine.bankHandshake.load() == FrameSyncState::Requested; });
        std::vector<float> in(512, 0.25f);
        std::vector<float> out(512);
        engine.processBlock(out.data(), in.data(), 256, 0);
    });
    struct LetGo {
        vantorel::test::TestPlugin& plugin;
        std::thread& audio;
        ~LetGo() {
            plugin.holdBlocks(false);
            if (audio.joinable()) audio.join();
        }
    } letGo{plugin, audio};
    // The switch waits at its own pace until the audio thread took it, then gives up at once.
    engine.frameSyncPause = [&engine] {
        if (engine.bankHandshake.load() != FrameSyncState::Claimed) std::this_thread::sleep_for(1ms);
    };
    switchBankPreset(engine, R"({"glue":{"enabled":true}})", {});
    ASSERT_TRUE(engine.paramsGate.outstanding()) << "the audio thread did not take the hand-off";

    // A parameter change the web control left to the writer, and a configuration key.
    settings.requestSnapshot();
    ASSERT_TRUE(cfgSetKey(service.configFile(), "http.maxQueued", "77"));
    LogCapture log("vantorel.app");
    EXPECT_FALSE(service.saveBeforeRestart(300ms));
    std::vector<std::string> restartLines;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("restart: ", 0) != 0) continue;
        restartLines.push_back(line.text);
        EXPECT_EQ(line.priority, Poco::Message::PRIO_WARNING);
    }
    EXPECT_EQ(restartLines, std::vector<std::string>{"restart: saving settings.json did not finish within 0.3 s (a "
                                                     "lock is held by a thread that does not return) -- the new run "
                                                     "starts with what is on disk"});
    EXPECT_EQ(readText(sandbox.settingsPath()), onDisk);
    EXPECT_NE(readText(service.configFile()).find("http.maxQueued = 77"), std::string::npos);

    // The plug-in returns: the hand-off ends and the save left behind finishes on its own.
    plugin.holdBlocks(false);
    audio.join();
    EXPECT_FALSE(plugin.holdTimedOut());
    EXPECT_TRUE(vantorel::test::waitBounded([&] { return readText(sandbox.settingsPath()) != onDisk; }))
        << "the save left behind never finished";
    service.stop();
}

namespace {

// The size of the file, and the data size its WAV header declares (0 when it has no header yet).
struct WavSizes {
    std::uintmax_t file = 0;
    std::uint32_t declared = 0;
};

WavSizes wavSizes(const std::string& path) {
    WavSizes sizes;
    std::error_code error;
    sizes.file = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    unsigned char header[44] = {};
    if (in.read(reinterpret_cast<char*>(header), sizeof header)) {
        sizes.declared = header[40] | header[41] << 8 | header[42] << 16 | static_cast<std::uint32_t>(header[43]) << 24;
    }
    return sizes;
}

std::string onlyWavBelow(const std::string& folder) {
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".wav") found = entry.path().string();
    }
    return found;
}

} // namespace

// A new run in place of this one ends the process without the recorder's stop: the save before it closes the
// open segment, so that its header declares all the audio the file holds (players stop at the declared size;
// between its patches once a second the header lags what the file holds).
TEST(VantorelServiceRestart, TheSaveBeforeARestartClosesTheRecordersOpenSegmentWithItsHeaderWritten) {
    using namespace std::chrono_literals;
    vantorel::test::NoMonitorThread noMonitorThread;
    ServiceSandbox sandbox;
    TemporaryFolder recordings;
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    VantorelEngine& engine = *service.theEngine();
    engine.prepareOffline(256);
    FileWriter& recorder = *engine.fileWriter();
    recorder.setPath(recordings.path());
    recorder.setEnabled(true);
    recorder.start(48000, 2, 256);

    // 1.6 s of a tone, more than the ring's two seconds take at once would be: the writer has patched the
    // header once, after the first second, and written on beyond it.
    std::vector<float> in(512);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    std::vector<float> out(512);
    for (int block = 0; block < 300; ++block) engine.processBlock(out.data(), in.data(), 256, 0);
    constexpr std::uintmax_t kOneSecond = 48000 * 2 * 3;
    std::string segment;
    ASSERT_TRUE(vantorel::test::waitBounded([&] {
        segment = onlyWavBelow(recordings.path());
        return !segment.empty() && wavSizes(segment).file > 44 + kOneSecond + 64 * 1024;
    })) << "the recorder wrote no segment beyond its first second";

    EXPECT_TRUE(service.saveBeforeRestart(3000ms));
    const WavSizes closed = wavSizes(segment);
    EXPECT_EQ(closed.declared + 44u, closed.file) << "the header declares less than the file holds";
    EXPECT_GT(closed.declared, kOneSecond);
    EXPECT_FALSE(recorder.statusJson()->getValue<bool>("is_writing"));
    service.stop();
}

TEST(VantorelServiceShutdown, AHandlerThatDoesNotReturnLeavesItsObjectsAllocatedWhileStateStillReachesDisk) {
    ServiceSandbox sandbox;
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    Server* server = service.theServer();
    VantorelEngine* engine = service.theEngine();
    WsClientRegistry* registry = service.theRegistry();
    Settings* settings = service.theSettings();
    Storage* storage = service.theStorage();

    // A login request whose handler stops inside the password check until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> armed{true};
    UiAuth::setClockForTesting([&]() -> std::int64_t {
        if (armed.exchange(false)) {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
    auto request = std::async(std::launch::async, [port = sandbox.port] {
        try {
            vantorel::test::rawExchange("127.0.0.1", port,
                                        {"POST",
                                         "/api/login",
                                         {{"Host", "127.0.0.1:" + std::to_string(port)},
                                          {"Content-Type", "application/json"}},
                                         R"({"password":"guess"})"});
        } catch (...) {
            // The shutdown aborts the connection under the handler.
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
    }

    // Changes made just before the stop: a parameter (saved into the active bank) and a pending
    // configuration key (written by the shutdown, well before its own debounce would).
    engine->setGlueParam("threshold_db", -27.0);
    ASSERT_TRUE(cfgSetKey(service.configFile(), "http.maxQueued", "77"));

    LogCapture log("vantorel.app");
    service.stop();
    EXPECT_TRUE(log.contains("shutdown: request handlers did not return -- engine, registry and settings are "
                             "deliberately left allocated"));
    expectNoMembersLeft(service);
    // Still allocated and usable by the handler: the registry refuses new clients, the engine is stopped.
    EXPECT_TRUE(registry->stopping());
    EXPECT_FALSE(engine->running.load());

    const std::string settingsText = readText(sandbox.settingsPath());
    EXPECT_NE(settingsText.find("-27"), std::string::npos);
    EXPECT_NE(readText(service.configFile()).find("http.maxQueued = 77"), std::string::npos);

    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    UiAuth::setClockForTesting(nullptr);
    // The test frees what the service abandoned, once the handler has returned.
    EXPECT_TRUE(server->waitForHandlers(20000));
    delete server;
    engine->vstManager()->setOnScanComplete(nullptr);
    delete engine;
    delete registry;
    delete storage;
    delete settings;
}

TEST(VantorelServiceShutdown, AnOpenBrowserIsClosedBeforeTheHandlersAreJoinedSoEverythingIsReleased) {
    ServiceSandbox sandbox;
    InProcessService service(sandbox.executable());
    ASSERT_EQ(service.start(), 0);
    WsClientRegistry& registry = *service.theRegistry();
    auto browser = vantorel::test::connectWs(sandbox.port);
    ASSERT_TRUE(vantorel::test::waitForClients(registry, 1));
    EXPECT_EQ(nextNonTickFrame(*browser), R"({"pluginId":"vantorel","type":"session.welcome"})");

    LogCapture app("vantorel.app");
    LogCapture http("vantorel.http");
    service.stop();
    EXPECT_TRUE(http.contains("HTTP server stopped; every request handler has returned"));
    for (const auto& text : app.texts()) EXPECT_EQ(text.find("did not return"), std::string::npos) << text;
    expectNoMembersLeft(service);

    // The browser sees its connection end: a close frame or the end of the stream.
    bool ended = false;
    try {
        for (int i = 0; i < 1000 && !ended; ++i) {
            const auto frame = vantorel::test::receiveWsFrame(*browser);
            ended = frame.payload.empty() || frame.opcode() == Poco::Net::WebSocket::FRAME_OP_CLOSE;
        }
    } catch (const Poco::Exception&) {
        ended = true;
    }
    EXPECT_TRUE(ended);
}

TEST(VantorelService, ANewRunInPlaceGetsThisRunsCommandLineWithoutDetachingAgainAndPathsMeantWhereItStarted) {
    using Options = std::vector<GivenOption>;
    const GivenOption daemon{"daemon", "", false};
    const struct {
        Options options;
        std::vector<std::string> arguments;
        std::string startFolder;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {}, "/srv/radio/", {"vantorel"}},
        // Every option in full, in its order; a relative pid file below the folder the run started in,
        // however the command line wrote it (the framework has resolved abbreviations and separators).
        {{daemon, {"pidfile", "pids/v.pid", true}, {"umask", "027", true}},
         {},
         "/srv/radio/",
         {"vantorel", "--pidfile=/srv/radio/pids/v.pid", "--umask=027"}},
        {{{"pidfile", "../run/v.pid", true}, daemon}, {}, "/srv/radio", {"vantorel", "--pidfile=/srv/radio/../run/v.pid"}},
        // An absolute path stays; so does a relative one when the start folder is unknown.
        {{{"pidfile", "/run/v.pid", true}}, {}, "/srv/radio/", {"vantorel", "--pidfile=/run/v.pid"}},
        {{{"pidfile", "v.pid", true}}, {}, "", {"vantorel", "--pidfile=v.pid"}},
        // Only path options are paths; values of other options are kept as given, even empty ones.
        {{{"displayName", "x/y", true}, {"description", "", true}, daemon},
         {},
         "/srv/radio/",
         {"vantorel", "--displayName=x/y", "--description="}},
        // What was no option stays none, whatever it looks like.
        {{daemon}, {"extra", "--daemon"}, "/srv/radio/", {"vantorel", "--", "extra", "--daemon"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restartCommandLine("vantorel", c.options, c.arguments, c.startFolder), c.expected)
            << c.expected.size();
    }
}

// Every option "--help" lists whose value names a file or a folder is read as a path (and so means, to a
// new run in place of this one, what it meant where the service was started); no other option is.
TEST(VantorelService, EveryOptionWhoseValueIsAPathIsReadAsOne) {
    struct Listed : VantorelService {
        Poco::Util::OptionSet all() {
            Poco::Util::OptionSet set;
            defineOptions(set);
            return set;
        }
    } service;
    const Poco::Util::OptionSet options = service.all();
    std::vector<std::string> paths;
    for (const Poco::Util::Option& option : options) {
        const std::string& argument = option.argumentName();
        const bool namesPath = argument == "path" || argument.find("file") != std::string::npos ||
                               argument.find("folder") != std::string::npos ||
                               argument.find("dir") != std::string::npos;
        EXPECT_EQ(isPathOption(option.fullName()), namesPath) << option.fullName() << "=" << argument;
        if (namesPath) paths.push_back(option.fullName());
    }
    EXPECT_EQ(paths, std::vector<std::string>{"pidfile"});
}

} // namespace vantorel_service_test
} // namespace
