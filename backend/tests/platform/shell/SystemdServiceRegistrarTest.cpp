// Registering as a systemd service: the unit file, the systemctl calls, refusal of texts that would
// inject directives, and removal.
#include "platform/shell/SystemdServiceRegistrar.h"

#include "support/Peers.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
namespace systemd_service_registrar_test {
using namespace vantorel::platform;
using vantorel::test::TemporaryFolder;

namespace {

// The record of systemctl calls, shared between a test and the fake it hands to the registrar.
// Indices count from 0, so the default -1 makes no call fail; setting it to 1 makes the second
// call fail, which during registration is "enable".
struct Calls {
    std::vector<std::vector<std::string>> made;
    int failOnCall = -1; // index of the call that returns 1
};

// Stands in for systemctl, so the tests can check the exact argument lists the registrar passes
// and in what order, without a service manager.
class FakeSystemctl : public SystemctlRunner {
public:
    explicit FakeSystemctl(Calls& calls) : calls_(calls) {}
    // Records the arguments before deciding the result, so a failing call is listed too. The
    // call's index is the list size after the push minus one: the first call is 0 and returns 1
    // only when failOnCall is 0.
    int run(const std::vector<std::string>& arguments) override {
        calls_.made.push_back(arguments);
        return static_cast<int>(calls_.made.size()) - 1 == calls_.failOnCall ? 1 : 0;
    }

private:
    // Held by reference: the Calls object must outlive the fake, which the registrar owns through
    // its unique_ptr.
    Calls& calls_;
};

// Reads the whole file as one string, so a unit can be compared byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The base registration, which each test changes in one field. automaticStart keeps its default,
// and the first test shows that default ends in an enable call.
ServiceRegistration standardRegistration() {
    ServiceRegistration r;
    r.name = "quillbrook-vantorel";
    r.displayName = "Quillbrook Vantorel";
    r.description = "Quillbrook Vantorel -- broadcast audio processor";
    r.executablePath = "/opt/vantorel/bin/vantorel";
    return r;
}

using Args = std::vector<std::string>;

} // namespace

TEST(SystemdServiceRegistrar, RegisteringWritesTheUnitAndEnablesItForAutomaticStart) {
    TemporaryFolder units;
    Calls calls;
    SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
    registrar.registerService(standardRegistration());

    // displayName becomes Description and description becomes X-Description. The executable path
    // is quoted inside ExecStart.
    EXPECT_EQ(readFile(units.file("quillbrook-vantorel.service")),
              "[Unit]\n"
              "Description=Quillbrook Vantorel\n"
              "X-Description=Quillbrook Vantorel -- broadcast audio processor\n"
              "After=network.target sound.target\n"
              "StartLimitIntervalSec=0\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/vantorel/bin/vantorel\"\n"
              "TimeoutStartSec=infinity\n"
              "TimeoutStopSec=30\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // daemon-reload comes before enable, so systemd knows the new unit before it is enabled.
    EXPECT_EQ(calls.made, (std::vector<Args>{{"daemon-reload"}, {"enable", "quillbrook-vantorel.service"}}));
}

TEST(SystemdServiceRegistrar, ManualStartIsNotEnabled) {
    TemporaryFolder units;
    Calls calls;
    SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
    auto registration = standardRegistration();
    registration.automaticStart = false;
    registrar.registerService(registration);
    EXPECT_TRUE(Poco::File(units.file("quillbrook-vantorel.service")).exists());
    EXPECT_EQ(calls.made, (std::vector<Args>{{"daemon-reload"}}));
}

// A "%" is doubled in every text. Only in ExecStart are "$" doubled and quotes and backslashes
// escaped with a backslash. For example "100%" becomes "100%%" and "$PATH\" becomes "$$PATH\\".
TEST(SystemdServiceRegistrar, TextsAreEscapedForSystemd) {
    auto registration = standardRegistration();
    registration.displayName = "Studio 100% \"live\"";
    registration.description = "uses $HOME and %h";
    registration.executablePath = "/opt/my apps/100%/vantorel \"x\" $PATH\\";
    const std::string unit = SystemdServiceRegistrar::unitText(registration);
    EXPECT_NE(unit.find("Description=Studio 100%% \"live\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("X-Description=uses $HOME and %%h\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"/opt/my apps/100%%/vantorel \\\"x\\\" $$PATH\\\\\"\n"), std::string::npos) << unit;
}

// Each case must be refused before any effect: no systemctl call is made and the units folder
// stays empty.
TEST(SystemdServiceRegistrar, TextsThatWouldAddDirectivesAreRefused) {
    struct Case {
        const char* what;
        void (*change)(ServiceRegistration&);
    };
    const Case cases[] = {
        {"display name", [](ServiceRegistration& r) { r.displayName = "x\nExecStartPre=/bin/rm -rf /"; }},
        {"description", [](ServiceRegistration& r) { r.description = "x\r\n[Service]"; }},
        {"executable path", [](ServiceRegistration& r) { r.executablePath = "/bin/x\nUser=root"; }},
        {"service name with a folder", [](ServiceRegistration& r) { r.name = "../../etc/passwd"; }},
        {"service name with a blank", [](ServiceRegistration& r) { r.name = "a b"; }},
        {"empty service name", [](ServiceRegistration& r) { r.name = ""; }},
    };
    // Each case gets a fresh folder and a fresh Calls, so nothing left by one case can hide a file
    // or call made by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder units;
        Calls calls;
        SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
        auto registration = standardRegistration();
        c.change(registration);
        EXPECT_THROW(registrar.registerService(registration), Poco::InvalidArgumentException);
        EXPECT_TRUE(calls.made.empty());
        Poco::File folder(units.path());
        std::vector<std::string> files;
        folder.list(files);
        EXPECT_TRUE(files.empty());
    }
}

TEST(SystemdServiceRegistrar, AFailingSystemctlLeavesNoUnitBehind) {
    // With 0, daemon-reload fails; with 1, enable fails. In both cases the unit file is gone and
    // the last recorded call is daemon-reload.
    for (int failing : {0, 1}) {
        SCOPED_TRACE(failing);
        TemporaryFolder units;
        Calls calls;
        calls.failOnCall = failing;
        SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
        try {
            registrar.registerService(standardRegistration());
            // Reached only if registerService returned normally, which counts as a failure here.
            ADD_FAILURE() << "no exception";
        } catch (const Poco::SystemException& e) {
            EXPECT_NE(e.message().find(failing == 0 ? "systemctl daemon-reload failed"
                                                    : "systemctl enable quillbrook-vantorel.service failed"),
                      std::string::npos)
                << e.message();
        }
        EXPECT_FALSE(Poco::File(units.file("quillbrook-vantorel.service")).exists());
        EXPECT_EQ(calls.made.back(), Args{"daemon-reload"});
    }
}

TEST(SystemdServiceRegistrar, RegisteringTwiceOrRemovingAnUnknownServiceFails) {
    TemporaryFolder units;
    Calls calls;
    SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
    // A second registration under the same name must throw ExistsException and leave the first
    // unit unchanged, even though its display name differs.
    registrar.registerService(standardRegistration());
    const std::string before = readFile(units.file("quillbrook-vantorel.service"));
    auto second = standardRegistration();
    second.displayName = "Other";
    EXPECT_THROW(registrar.registerService(second), Poco::ExistsException);
    EXPECT_EQ(readFile(units.file("quillbrook-vantorel.service")), before);
    // Removing a name that has no unit file throws NotFoundException.
    EXPECT_THROW(registrar.unregisterService("not-there"), Poco::NotFoundException);
}

TEST(SystemdServiceRegistrar, UnregisteringDisablesAndRemovesTheUnit) {
    TemporaryFolder units;
    Calls calls;
    SystemdServiceRegistrar registrar(std::make_unique<FakeSystemctl>(calls), units.path());
    registrar.registerService(standardRegistration());
    // Cleared so that only the calls made while unregistering are compared: disable first, then
    // daemon-reload.
    calls.made.clear();
    registrar.unregisterService("quillbrook-vantorel");
    EXPECT_FALSE(Poco::File(units.file("quillbrook-vantorel.service")).exists());
    EXPECT_EQ(calls.made, (std::vector<Args>{{"disable", "quillbrook-vantorel.service"}, {"daemon-reload"}}));
}

} // namespace systemd_service_registrar_test
} // namespace
