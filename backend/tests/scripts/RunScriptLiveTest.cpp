// scripts/run, the first command every user types, run from this checkout the way a user runs it: it
// builds what the service needs, becomes the service with the arguments passed through, serves on the
// configured port with the shipped defaults, and Ctrl+C stops it cleanly.
#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace {
namespace run_script_live_test {
using vantorel::test::freePort;
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;
using vantorel::test::joinLines;
using vantorel::test::anyLineHolds;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// scripts/run builds the release folder, which is this test's own when scripts/test runs it; a test
// built elsewhere (a developer's build folder) points the script at its own, up-to-date folder rather
// than have it build a second copy of the service while the test waits.
Poco::Process::Env buildFolderEnvironment() {
    namespace fs = std::filesystem;
    // The tests are built in backend/tests below the build folder.
    const auto testBuild = fs::weakly_canonical(fs::path(VANTOREL_TEST_BINARY_DIR) / "../..");
    const auto releaseBuild = fs::weakly_canonical(fs::path(VANTOREL_SOURCE_DIR) / "build/release");
    if (testBuild == releaseBuild) return {};
    return {{"VANTOREL_BUILD_DIR", testBuild.string()}};
}

// Ends what is left of a run: every process in the run's process group.
struct ProcessGroupEnd {
    pid_t group;
    ~ProcessGroupEnd() { ::kill(-group, SIGKILL); }
};

} // namespace

TEST(RunScript, StartsTheServiceWithItsArgumentsAndStopsCleanlyOnCtrlC) {
    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();

    // The shipped template (audio off) with only the HTTP server moved to a free loopback port.
    std::string cfg = readFile(std::string(VANTOREL_SOURCE_DIR) + "/config/vantorel.cfg.example");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"port = 9153", "port = " + std::to_string(port)},
                                   {"bindAddress = 0.0.0.0", "bindAddress = 127.0.0.1"}}) {
        const auto at = cfg.find(from);
        ASSERT_NE(at, std::string::npos) << "the template no longer holds '" << from << "'";
        cfg.replace(at, from.size(), to);
    }
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg") << cfg;

    const std::string pidFile = programData.file("vantorel.pid");
    // setsid makes the script the leader of a process group of its own and then replaces itself with it
    // (the pid stays), so whatever the script starts can be found afterwards: a script that no longer
    // hands over to the service would otherwise leave the service running and holding the console pipe.
    ServiceProcess service("setsid", {std::string(VANTOREL_SOURCE_DIR) + "/scripts/run", "--pidfile=" + pidFile},
                           programData.path(), buildFolderEnvironment());
    const ProcessGroupEnd groupEnd{static_cast<pid_t>(service.pid())};
    const std::string listening = "ready: http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(service.waitForLine(listening)) << "no ready line within the bound:\n" << joinLines(service.lines());

    // The script replaced itself with the service: the pid file (an argument passed through) names the
    // process the script started as, so Ctrl+C in the console reaches the service itself.
    EXPECT_EQ(readFile(pidFile), std::to_string(service.pid()) + "\n");

    const auto reply = vantorel::test::rawExchange(
        "127.0.0.1", port, {"GET", "/api/me", {{"Host", "127.0.0.1:" + std::to_string(port)}}, "", false});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto me = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_TRUE(me->getValue<bool>("local")) << reply.body;
    EXPECT_FALSE(me->getValue<bool>("loginRequired")) << reply.body;

    service.signal(SIGINT);
    const auto exitCode = service.exitCode();
    // Ctrl+C leaves nothing of the run behind.
    const bool leftovers = ::kill(-service.pid(), 0) == 0;
    if (leftovers) ::kill(-service.pid(), SIGKILL);
    EXPECT_FALSE(leftovers) << "processes of the run are still alive after Ctrl+C";
    EXPECT_EQ(exitCode, 0) << joinLines(service.lines());
    EXPECT_FALSE(Poco::File(pidFile).exists());

    const auto console = service.lines();
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), "Quillbrook Vantorel stopped cleanly") << joinLines(console);
    // The console tells where the files are and whether audio runs, and it was this build's service.
    const std::string exeDir = std::filesystem::path(VANTOREL_EXECUTABLE).parent_path().string();
    EXPECT_TRUE(anyLineHolds(console, "starting (exe=" + exeDir + ", root=" + root + ")")) << joinLines(console);
    EXPECT_TRUE(anyLineHolds(console, "logging to '" + root + "/logs/vantorel.log'")) << joinLines(console);
    EXPECT_TRUE(anyLineHolds(console, "vantorel engine: streaming disabled (vantorel.enabled=false)")) << joinLines(console);
}

} // namespace run_script_live_test
} // namespace
