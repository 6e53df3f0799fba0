// The built service whose vantorel.cfg is a link into a folder that is not there yet, as on a disk mounted
// after the service starts: it waits for the file, with no socket open (nothing on the default port 9153, nor
// anywhere), and once the file appears 6 s later it starts with it, on the file's own port with audio on
// JACK, within 20 s. A stop while it waits ends it at once.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
namespace config_file_wait_jack_test {
using namespace vantorel::test;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many sockets the process holds open.
int socketsOf(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return -1;
    int sockets = 0;
    while (const dirent* entry = ::readdir(fds)) {
        char target[256] = {};
        const ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind("socket:", 0) == 0) ++sockets;
    }
    ::closedir(fds);
    return sockets;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(ConfigFileWaitJack, AConfigurationBehindALinkIsWaitedForAndTheServiceStartsWithItOnceItAppears) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the service inherits
    ServiceHome home(ServiceHome::Audio::Jack);
    // The operator's configuration lives on a disk that is not mounted yet.
    const std::string content = readFile(home.configFile());
    TemporaryFolder elsewhere;
    const std::string disk = elsewhere.file("disk");
    Poco::File(home.configFile()).remove();
    ASSERT_EQ(::symlink((disk + "/vantorel.cfg").c_str(), home.configFile().c_str()), 0);

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("is there but cannot be read")) << joinLines(service.lines());

    // 6 s in which nothing listens, on 9153 or anywhere: the defaults never stand in for the file.
    const auto appears = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < appears) {
        ASSERT_EQ(socketsOf(service.pid()), 0) << joinLines(service.lines());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(hasLine(service.lines(), "listening on")) << joinLines(service.lines());
    struct stat link {};
    ASSERT_EQ(::lstat(home.configFile().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";

    // The disk comes, with the configuration.
    Poco::File(disk).createDirectories();
    std::ofstream(disk + "/vantorel.cfg") << content;
    const auto appeared = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    EXPECT_LT(std::chrono::steady_clock::now() - appeared, std::chrono::seconds(20));
    const auto lines = service.lines();
    EXPECT_TRUE(hasLine(lines, "vantorel engine started (sr=48000")) << joinLines(lines);
    EXPECT_TRUE(hasLine(lines, "' can be read now after ")) << joinLines(lines);
    EXPECT_FALSE(hasLine(lines, "seeded ")) << joinLines(lines);
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), std::optional<int>(0)) << joinLines(service.lines());
    EXPECT_EQ(readFile(disk + "/vantorel.cfg"), content);
}

TEST(ConfigFileWaitJack, AStopWhileTheConfigurationIsWaitedForEndsTheServiceAtOnce) {
    ServiceHome home(ServiceHome::Audio::Off);
    const std::string config = home.configFile();
    Poco::File(config).remove();
    ASSERT_EQ(::symlink("loop", config.c_str()), 0);
    ASSERT_EQ(::symlink("vantorel.cfg", (home.root() + "/config/loop").c_str()), 0);

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine("Too many levels of symbolic links")) << joinLines(service.lines());
    const auto asked = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), std::optional<int>(0)) << joinLines(service.lines());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    const auto lines = service.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Quillbrook Vantorel stopped cleanly (before it started"), std::string::npos)
        << joinLines(lines);
}

} // namespace config_file_wait_jack_test
} // namespace
