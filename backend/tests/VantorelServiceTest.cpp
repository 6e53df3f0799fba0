// The service shell in-process: the service options and their order, the exit codes of option
// failures and of an unknown executable folder, and the order of main around start-up and shutdown.
#include "VantorelService.h"

#include "platform/TerminationSignals.h"

#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>

using namespace vantorel;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;

namespace {

// Records what the fake registrar was asked to do. When failure is set, it runs before anything is
// recorded, so a failed call leaves both lists empty.
struct RegistrarLog {
    std::vector<platform::ServiceRegistration> registered;
    std::vector<std::string> unregistered;
    std::function<void()> failure; // thrown from both operations when set
};

// The service takes ownership of this registrar. The log it writes to belongs to the test and
// outlives the service.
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

// started is fulfilled on the first start-up so that another thread can wait on it. A second
// start-up with the same Events would throw std::future_error, so each run needs a new Events.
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
    // The call is recorded and started is fulfilled before startupFailure runs, so a throwing
    // start-up still shows up in order.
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
    // This works only because programData is declared before root: members are initialised in
    // declaration order.
    std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    std::optional<std::string> savedProgramData;

    // The previous value is saved so that the destructor can put it back. If there was none, the
    // destructor sets it to an empty string rather than removing it.
    Sandbox() {
        if (Poco::Environment::has("PROGRAMDATA")) savedProgramData = Poco::Environment::get("PROGRAMDATA");
        Poco::Environment::set("PROGRAMDATA", programData.path());
    }
    ~Sandbox() { Poco::Environment::set("PROGRAMDATA", savedProgramData.value_or("")); }

    void writeConfig(const std::string& content) {
        Poco::File(root + "/config").createDirectories();
        std::ofstream(root + "/config/vantorel.cfg") << content;
    }
    // Copies the install path into the lambda, so the function stays valid even if it is kept
    // after the sandbox is gone.
    std::function<std::string()> executable() const {
        return [dir = install.path()] { return dir + "/vantorel"; };
    }
};

// Puts a different program name in argv[0], so the tests show that the registered path comes from
// the executable function and not from the command line. The char pointers point into the local
// arguments strings, which stay alive for the whole run call. The list ends with a null pointer,
// as argv does.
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
    // The cases show the ordering rule. displayName and description count only after
    // --registerService: given before it, the defaults are kept. For example, in the fifth case
    // the description is dropped but B is taken. startup applies in either position.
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
            // The service lives in its own block, so its destructor has run before anything is
            // checked.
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

// Unregistering passes only the fixed name, whatever options are given, and registers nothing.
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
    // Bad options and registrar exceptions all give 70, whether the exception is a Poco one or a
    // standard one. A repeated --registerService counts as an option failure.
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

// The executable function throws, so run gives up before it creates any folder or calls start-up.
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
    // Checks the topmost folder under program data, so not even part of the root path may exist.
    EXPECT_FALSE(Poco::File(sandbox.programData.path() + "/Orrisfield").exists());
    // The logged reason is the Poco exception's display text, with its class prefix.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"cannot resolve executable path: System exception: cannot read /proc/self/exe"});
}

// A non-zero start-up result is what run returns, but shutdown is still called after it.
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
    // The logging line must be the last one, which means no line saying the service stopped
    // cleanly was written.
    EXPECT_EQ(texts.back(), "logging to '' (level information)");
}

TEST(VantorelService, AnExceptionLeavingMainExitsWith70) {
    // The last case throws an int, which is not an exception class, and it must also map to 70.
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

// run blocks until termination is requested, so it runs on another thread. The test waits, with a
// timeout, for start-up to fulfil started before it asks for termination.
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

    // The whole console sequence at debug level, in order. The clean-stop line comes last, after
    // shutdown.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "logging.file = 'none': no log file, console only",
                               "Quillbrook Vantorel 35.0925 starting (exe=" + sandbox.install.path() +
                                   ", root=" + sandbox.root + ")",
                               "logging to '' (level debug)",
                               "Quillbrook Vantorel stopped cleanly",
                           }));
}
